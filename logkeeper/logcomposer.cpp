/*
 * Builds a log record in one pass over the body's items, then composes its text. writeLog() hands
 * each item to takeItem() and afterwards lets composeText() fill the format with the arguments
 * that addArgument() collected; attachment files are saved while the items are taken. Fields go
 * through addField() into the writer's command and the live row alike. One record's state lies in
 * a Composition, except the message text and token list, which are members that writeLog() clears.
 * loadCategories() has to run first, or categories already on file are appended again.
 */
#include "logkeeper/logcomposer.h"

#include "baselibrary/context.h"
#include "baselibrary/trace.h"
#include "logkeeper/logfields.h"
#include "logkeeper/logkeepermessages.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QDomElement>
#include <QFile>
#include <QFileInfo>
#include <QImage>

#include <cmath>

namespace {

QString const EXTENSION_HTML = QStringLiteral("html");
QString const EXTENSION_TEXT = QStringLiteral("txt");
QString const EXTENSION_PICTURE = QStringLiteral("png");
QString const EXTENSION_SCREEN = QStringLiteral("ui");
QString const EXTENSION_SCREEN_ATTRIBUTES = QStringLiteral("att");
QString const SCREEN_DEFINITION = QStringLiteral("LogKeeperUiScreenDefinition");
QString const SCREEN_ATTRIBUTES = QStringLiteral("LogKeeperUiScreenAttributes");

QFileDevice::Permissions const FILE_PERMISSIONS =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup;

QString translate(char const* text)
{
    return QCoreApplication::translate("LogKeeper", text);
}

// Opens path as a new file (never an existing one, never through a link) with
// mode 0640.
bool createFile(QFile& file)
{
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    file.setPermissions(FILE_PERMISSIONS);
    return true;
}

// Leaves the whole file or none. If creation fails it returns before the remove(), since the file
// at path may then belong to somebody else.
bool writeNewFile(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    if (!createFile(file))
        return false;
    bool const written = file.write(bytes) == bytes.size();
    file.close();
    // QFile buffers, so a full count from write() can still be followed by a failing flush, as on
    // a full disk. close() flushes, and the error is therefore read after it.
    if (written && file.error() == QFileDevice::NoError)
        return true;
    file.remove();
    return false;
}

// The element as an XML document of its own, indented by 1.
QByteArray elementText(QDomElement const& element)
{
    QDomDocument document;
    if (!element.isNull())
        document.appendChild(document.importNode(element, true));
    return document.toByteArray(1);
}

// The companion of a UI-screen file: its name with "att" in place of "ui".
QString companionPath(QString const& path)
{
    // Expects a path that ends in "ui": "17_1.ui" gives "17_1.att".
    return path.left(path.size() - 2) + EXTENSION_SCREEN_ATTRIBUTES;
}

} // namespace

LogComposer::LogComposer(QString const& savesDirectory)
    : msAttachmentDirectory(savesDirectory + QStringLiteral("/blob")),
      msCategoriesPath(savesDirectory + QStringLiteral("/categories.kca")), mulSequence(0)
{
}

bool LogComposer::loadCategories()
{
    QFile file(msCategoriesPath);
    // A missing file means that no category is known yet and counts as success. A file that cannot
    // be opened leaves the list in memory as it was.
    if (!file.exists()) {
        msCategories.clear();
        return true;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogKeeper: cannot read categories" << msCategoriesPath);
        return false;
    }
    msCategories = QString::fromUtf8(file.readAll());
    return true;
}

LogComposer::Record LogComposer::writeLog(Quarn::XmlList const& body, Quarn::MsgAddress const& sender)
{
    // Raised before use: after sequence(41) the next record is 42. The number is spent even if
    // parts of the body are then left out.
    ++mulSequence;
    Composition work;
    work.sender = sender;
    work.machine = sender.machine().fullName();
    msMessageText.clear();
    msTokenInfo.clear();

    addField(work, LogFields::SEQUENCE_NUMBER, static_cast<unsigned long long>(mulSequence));
    addField(work, LogFields::MASTER_DATE, static_cast<unsigned int>(Quarn::Context::systemTime() / 1000u));
    for (Quarn::XmlListIterator item = body.first(); !item.isNull(); item.next())
        takeItem(work, item);
    // Has to follow the loop: the immutable tag, the format and the arguments may stand anywhere
    // in the body, and composeText() needs them all gathered.
    addField(work, LogFields::IMMUTABLE, work.immutable);
    composeText(work);
    addField(work, LogFields::ACKED, false);
    // Counts the files saved, whether or not the format names them. The suffix comes after
    // composeText(), so positions already noted in the token list still hold.
    if (work.attachmentCount > 0)
        msMessageText += translate(" *** Attachment count: ") + QString::number(work.attachmentCount) +
                         QStringLiteral(" ***");
    addField(work, LogFields::LOG, msMessageText);
    if (!work.attachments.isEmpty()) {
        addField(work, LogFields::ATTACHMENTS, true);
        addField(work, LogFields::CONTEXT_FILE_LIST, work.attachments);
    } else {
        addField(work, LogFields::ATTACHMENTS, false);
    }
    if (!msTokenInfo.isEmpty()) {
        msTokenInfo.chop(1);
        addField(work, LogFields::TOKEN_INFO, msTokenInfo);
    }
    return work.record;
}

QList<LogComposer::Record> LogComposer::writeBufferedLog(Quarn::XmlList const& body, Quarn::MsgAddress const& sender)
{
    QList<Record> records;
    for (Quarn::XmlListIterator item = body.first(); !item.isNull(); item.next()) {
        if (item.name() != LogKeeperMessages::ITEM_BUFFER) {
            QTRACE(Quarn::eTraceApplication, TraceNormal,
                   << "LogKeeper: buffered message item left out from" << sender << "item" << item.name());
            continue;
        }
        if (item.type() != Quarn::XmlList::eTypeList) {
            QTRACE(Quarn::eTraceApplication, TraceAlways,
                   << "LogKeeper: buffered record that is not a list left out from" << sender << "item"
                   << item.name() << "kind" << static_cast<int>(item.type()));
            continue;
        }
        records.append(writeLog(item.getXmlList(), sender));
    }
    return records;
}

void LogComposer::takeItem(Composition& work, Quarn::XmlListIterator const& item)
{
    QString const name = item.name();
    // Stands before the switch so that it holds for every item type. "Immutable" itself is refused
    // here, while the tag "LogTagImmutable" gets through and sets the flag.
    if (LogFields::isKeeperField(name)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways,
               << "LogKeeper: item named like a field the log keeper fills left out from" << work.sender << "item"
               << name);
        return;
    }
    switch (item.type()) {
    case Quarn::XmlList::eTypeString: {
        QString const value = item.getString();
        if (name == LogKeeperMessages::ITEM_ARG) {
            work.format = value;
        } else if (name == LogFields::SOURCE) {
            work.record.request.source(value);
            addField(work, name, value);
        } else if (name == LogFields::CATEGORY) {
            addCategory(value);
            addField(work, name, value);
        } else if (name.startsWith(LogFields::TAG_PREFIX)) {
            // The immutable tag only sets the flag, whatever its value. Another tag without a
            // value is stored as true, so that its presence is still recorded.
            if (name.mid(LogFields::TAG_PREFIX.size()) == LogFields::TAG_IMMUTABLE)
                work.immutable = true;
            else if (value.isEmpty())
                addField(work, name, true);
            else
                addField(work, name, value);
        } else if (name.startsWith(QLatin1Char('%'))) {
            addArgument(work, item);
        } else {
            addField(work, name, value);
        }
        break;
    }
    case Quarn::XmlList::eTypeInt32:
        addField(work, name, static_cast<unsigned int>(item.getInt32()));
        break;
    case Quarn::XmlList::eTypeUint32:
        if (name == LogFields::LEVEL)
            work.record.request.level(item.getUint32());
        addField(work, name, item.getUint32());
        break;
    case Quarn::XmlList::eTypeInt64:
        addField(work, name, static_cast<unsigned long long>(item.getInt64()));
        break;
    case Quarn::XmlList::eTypeUint64:
        addField(work, name, item.getUint64());
        break;
    case Quarn::XmlList::eTypeBool:
        // Of the booleans only a true Historical is stored; a false one leaves no field.
        if (name == LogFields::HISTORICAL && item.getBool())
            addField(work, name, true);
        break;
    case Quarn::XmlList::eTypeList:
    case Quarn::XmlList::eTypeByteArray:
        if (name.startsWith(QLatin1Char('%')))
            addArgument(work, item);
        break;
    default:
        break;
    }
}

// Works out the text that replaces one placeholder. The last character of the name gives the kind,
// which has to go with the item's type: m quotes a string, h, p and u save one as a file, c reads
// a size from a list, g saves picture bytes. A string of another kind is used as it is; other
// pairings give an empty text.
void LogComposer::addArgument(Composition& work, Quarn::XmlListIterator const& item)
{
    QString const name = item.name();
    QChar const kind = name.isEmpty() ? QChar() : name.back();
    QString replacement;
    switch (item.type()) {
    case Quarn::XmlList::eTypeString: {
        QString const value = item.getString();
        if (kind == QLatin1Char('m'))
            replacement = QLatin1Char('\'') + value + QLatin1Char('\'');
        else if (kind == QLatin1Char('h'))
            replacement = attachment(work, value.toUtf8(), EXTENSION_HTML);
        else if (kind == QLatin1Char('p'))
            replacement = attachment(work, value.toUtf8(), EXTENSION_TEXT);
        else if (kind == QLatin1Char('u'))
            replacement = attachment(work, value.toUtf8(), EXTENSION_SCREEN);
        else
            replacement = value;
        break;
    }
    case Quarn::XmlList::eTypeList:
        if (kind == QLatin1Char('c')) {
            Quarn::XmlList const size = item.getXmlList();
            unsigned long long bytes = 0;
            int prefix = 0;
            size.get(bytes, LogKeeperMessages::ITEM_DATA_SIZE);
            size.get(prefix, LogKeeperMessages::ITEM_DATA_SIZE_PREFIX);
            replacement = dataSizeText(bytes, prefix);
        }
        break;
    case Quarn::XmlList::eTypeByteArray:
        if (kind == QLatin1Char('g'))
            replacement = attachment(work, item.getQByteArray(), EXTENSION_PICTURE);
        break;
    default:
        break;
    }
    if (replacement.isEmpty() && (kind == QLatin1Char('h') || kind == QLatin1Char('p') || kind == QLatin1Char('u') ||
                                  kind == QLatin1Char('g'))) {
        QTRACE(Quarn::eTraceApplication, TraceAlways,
               << "LogKeeper: attachment left out from" << work.sender << "item" << name);
    }
    // Inserted even when empty: composeText() then finds the name and puts nothing in its place,
    // instead of leaving the raw placeholder in the text. A repeated name keeps the last text.
    work.arguments.insert(name, replacement);
}

QString LogComposer::attachment(Composition& work, QByteArray const& bytes, QString const& extension)
{
    QString const file = saveAttachment(bytes, extension, work.machine);
    if (file.isEmpty())
        return QString();
    // Count and list grow together, and only after a successful save, so number 2 in the text is
    // the second name in the list: with "17.html;17_1.html;" that is 17_1.html.
    ++work.attachmentCount;
    work.attachments += file + QLatin1Char(';');
    return translate("(Attachment ") + QString::number(work.attachmentCount) + QLatin1Char(')');
}

// Goes through the format once; all of it before copied has been dealt with. With "Disk %1s full"
// and "%1s" standing for "sda", "Disk " is appended, the token noted as "%1s:5:3", "sda" appended,
// and the search goes on at 8, leaving " full" for the last line. Only the format is searched, so
// a percent sign inside a replacement stays plain text.
void LogComposer::composeText(Composition& work)
{
    QString const& format = work.format;
    qsizetype copied = 0;
    qsizetype percent = format.indexOf(QLatin1Char('%'));
    while (percent >= 0) {
        qsizetype next;
        if (percent + 1 == format.size()) {
            msMessageText += QStringView(format).mid(copied, percent + 1 - copied);
            next = percent + 1;
        } else if (format.at(percent + 1) == QLatin1Char('%')) {
            // A doubled percent sign gives one: the first is copied, the second skipped, so "50%%
            // used" reads "50% used".
            msMessageText += QStringView(format).mid(copied, percent + 1 - copied);
            next = percent + 2;
        } else {
            // Senders use names that are not prefixes of each other; should
            // two match, the longer one is taken.
            QString const* match = nullptr;
            for (auto it = work.arguments.constBegin(); it != work.arguments.constEnd(); ++it) {
                // Two names of equal length that match here would be the same name, which the hash
                // holds once, so the choice does not depend on the hash's order.
                if (QStringView(format).mid(percent).startsWith(it.key()) &&
                    (match == nullptr || it.key().size() > match->size()))
                    match = &it.key();
            }
            if (match == nullptr) {
                // No argument has this name: the percent sign is copied and what follows runs on
                // as plain text.
                msMessageText += QStringView(format).mid(copied, percent + 1 - copied);
                next = percent + 1;
            } else {
                QString const& replacement = work.arguments.value(*match);
                msMessageText += QStringView(format).mid(copied, percent - copied);
                // Noted before the replacement is appended, because the current size is then its
                // start. Position and length count QString's 16-bit units, not bytes.
                addTokenInfo(*match, static_cast<int>(msMessageText.size()), static_cast<int>(replacement.size()));
                msMessageText += replacement;
                next = percent + match->size();
            }
        }
        copied = next;
        percent = next < format.size() ? format.indexOf(QLatin1Char('%'), next) : -1;
    }
    msMessageText += QStringView(format).mid(copied);
}

void LogComposer::addTokenInfo(QString const& name, int position, int length)
{
    msTokenInfo += name + QLatin1Char(':') + QString::number(position) + QLatin1Char(':') + QString::number(length) +
                   QLatin1Char(',');
}

// Like the other overloads, it fills both halves of the record; a field added to one alone would
// make the live row differ from what the writer gets.
void LogComposer::addField(Composition& work, QString const& name, QString const& value)
{
    work.record.request.command().addField(name, value, QString());
    work.record.row.add(name, value);
}

void LogComposer::addField(Composition& work, QString const& name, unsigned int value)
{
    work.record.request.command().addField(name, value, QString());
    work.record.row.add(name, value);
}

void LogComposer::addField(Composition& work, QString const& name, unsigned long long value)
{
    work.record.request.command().addField(name, value, QString());
    work.record.row.add(name, value);
}

void LogComposer::addField(Composition& work, QString const& name, bool value)
{
    work.record.request.command().addField(name, value, QString());
    work.record.row.add(name, value ? QStringLiteral("1") : QStringLiteral("0"));
}

// The name becomes a directory below "blob". With ".." the files would land in the saves directory
// itself, next to the categories file, and a slash would lead to other directories.
bool LogComposer::validMachineDirectory(QString const& machine)
{
    return !machine.isEmpty() && machine != QLatin1String(".") && machine != QLatin1String("..") &&
           !machine.contains(QLatin1Char('/')) && !machine.contains(QChar(u'\0'));
}

QString LogComposer::attachmentFileName(QString const& extension, QString const& machine) const
{
    if (!validMachineDirectory(machine)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways,
               << "LogKeeper: machine name is not a directory name, length" << machine.size());
        return QString();
    }
    QDir const directory(msAttachmentDirectory + QLatin1Char('/') + machine);
    if (!directory.exists())
        QDir().mkpath(directory.path());
    if (!directory.exists())
        return QString();
    // Files of the same time and ending are told apart by a counter: "17.png", then "17_1.png",
    // then "17_2.png".
    QString const time = QString::number(Quarn::Context::systemTime());
    bool const screen = extension == EXTENSION_SCREEN;
    for (unsigned int counter = 0;; ++counter) {
        QString const name = counter == 0 ? QStringLiteral("%1.%2").arg(time, extension)
                                          : QStringLiteral("%1_%2.%3").arg(time).arg(counter).arg(extension);
        QString const path = directory.absoluteFilePath(name);
        // exists() follows links: a dangling link counts as taken too.
        if (QFileInfo(path).exists() || QFileInfo(path).isSymLink())
            continue;
        // A screen needs two free names, since saveAttachment() makes the "att" file beside the
        // "ui" one.
        if (screen && (QFileInfo(companionPath(path)).exists() || QFileInfo(companionPath(path)).isSymLink()))
            continue;
        // The name is free only at this moment. What keeps an existing file from being overwritten
        // is createFile(), which fails if the name has been taken since.
        return path;
    }
}

QString LogComposer::saveAttachment(QByteArray const& bytes, QString const& extension, QString const& machine) const
{
    QString const path = attachmentFileName(extension, machine);
    if (path.isEmpty())
        return QString();
    if (extension == EXTENSION_PICTURE) {
        QImage image;
        // The bytes are decoded and encoded anew, so the file is a PNG whatever image format came
        // in. Encoding goes to memory first; a failure there leaves nothing on disk.
        if (!image.loadFromData(bytes)) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogKeeper: picture does not decode, bytes" << bytes.size());
            return QString();
        }
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!image.save(&buffer, "PNG") || !writeNewFile(path, png)) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogKeeper: unable to save picture" << path);
            return QString();
        }
    } else if (extension == EXTENSION_HTML || extension == EXTENSION_TEXT) {
        if (!writeNewFile(path, bytes)) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogKeeper: unable to open file for writing" << path);
            return QString();
        }
    } else if (extension == EXTENSION_SCREEN) {
        QDomDocument document;
        QString message;
        int line = 0;
        int column = 0;
        if (!document.setContent(bytes, &message, &line, &column)) {
            QTRACE(Quarn::eTraceApplication, TraceAlways,
                   << "LogKeeper: UI screen does not parse:" << message << "line" << line << "column" << column);
            return QString();
        }
        QDomElement const root = document.documentElement();
        // firstChildElement() on a null element gives a null one again, so a missing part does not
        // stop the save: its file is written without an element. The screen is taken out of its
        // wrapper, the attributes are kept in theirs.
        QDomElement const screen = root.firstChildElement(SCREEN_DEFINITION).firstChildElement();
        QDomElement const attributes = root.firstChildElement(SCREEN_ATTRIBUTES);
        QFile screenFile(path);
        QFile attributesFile(companionPath(path));
        if (!createFile(screenFile)) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogKeeper: unable to open file for writing" << path);
            return QString();
        }
        // Both files or neither: the screen file just made is removed again. The companion is left
        // alone, because a file of that name was not made here.
        if (!createFile(attributesFile)) {
            screenFile.close();
            screenFile.remove();
            QTRACE(Quarn::eTraceApplication, TraceAlways,
                   << "LogKeeper: unable to open file for writing" << attributesFile.fileName());
            return QString();
        }
        QByteArray const screenText = elementText(screen);
        QByteArray const attributesText = elementText(attributes);
        bool const written = screenFile.write(screenText) == screenText.size() &&
                             attributesFile.write(attributesText) == attributesText.size();
        screenFile.close();
        attributesFile.close();
        if (!written || screenFile.error() != QFileDevice::NoError ||
            attributesFile.error() != QFileDevice::NoError) {
            screenFile.remove();
            attributesFile.remove();
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogKeeper: unable to write UI screen" << path);
            return QString();
        }
    } else {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "LogKeeper: blob type not recognized" << extension);
        return QString();
    }
    // For a screen only the "ui" name is returned; the companion does not appear in the record's
    // file list and has to be found by its ending.
    return QFileInfo(path).fileName();
}

void LogComposer::addCategory(QString const& category)
{
    if (msCategories.contains(category))
        return;
    QFile file(msCategoriesPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways,
               << "LogKeeper: cannot open file to write new categories" << msCategoriesPath);
        return;
    }
    QByteArray const line = category.toUtf8() + '\n';
    bool const written = file.write(line) == line.size();
    file.close();
    if (!written || file.error() != QFileDevice::NoError) {
        QTRACE(Quarn::eTraceApplication, TraceAlways,
               << "LogKeeper: cannot open file to write new categories" << msCategoriesPath);
        return;
    }
    // Added in memory only once the file has it, so after a failed write the next record with this
    // category tries again.
    msCategories += category + QLatin1Char('\n');
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "LogKeeper: New category:" << "length" << category.size());
}

// Scales size by a power of ten, cuts any fraction of a byte and picks a decimal unit: 15 with
// prefix 2 is 1500 bytes, hence "1.5 KB". TB begins only at 10000 GB.
QString LogComposer::dataSizeText(unsigned long long size, int prefix)
{
    double const exact = static_cast<double>(size) * std::pow(10.0, prefix);
    // Cut to a whole number, within what 64 bits hold.
    double const whole = std::trunc(exact);
    unsigned long long bytes = 0;
    // Converting a double beyond the 64-bit range is undefined, so larger values, infinity
    // included, become the maximum. The constant rounds to 2 to the power 64 as a double. A NaN,
    // as from 0 times infinity, fails both tests and leaves 0.
    if (whole >= 18446744073709551615.0)
        bytes = ~0ull;
    else if (whole > 0)
        bytes = static_cast<unsigned long long>(whole);
    if (bytes < 1000ull)
        return QString::number(bytes) + translate(" bytes");
    double const value = static_cast<double>(bytes);
    if (bytes < 1000000ull)
        return trimNumber(QString::number(value / 1e3, 'g', 6)) + QStringLiteral(" KB");
    if (bytes < 1000000000ull)
        return trimNumber(QString::number(value / 1e6, 'g', 6)) + QStringLiteral(" MB");
    if (bytes < 10000000000000ull)
        return trimNumber(QString::number(value / 1e9, 'g', 6)) + QStringLiteral(" GB");
    return trimNumber(QString::number(value / 1e12, 'g', 6)) + QStringLiteral(" TB");
}

// Cuts and does not round: "1.23456" gives "1.234", and "3.0004" becomes "3.000" and then "3". A
// text without a point is returned untouched, so "200" keeps its zeros.
QString LogComposer::trimNumber(QString const& number)
{
    qsizetype const point = number.indexOf(QLatin1Char('.'));
    if (point < 0)
        return number;
    // An exponent stays as it is; only the digits before it are trimmed.
    qsizetype exponent = number.indexOf(QLatin1Char('e'), point);
    if (exponent < 0)
        exponent = number.size();
    // Takes in the point and three digits. The largest 64-bit size is "1.84467e+07" in TB; it is
    // cut to "1.844" and joined with "e+07" again.
    QString digits = number.left(qMin(exponent, point + 4));
    while (digits.endsWith(QLatin1Char('0')))
        digits.chop(1);
    if (digits.endsWith(QLatin1Char('.')))
        digits.chop(1);
    return digits + number.mid(exponent);
}
