/*
 * Collects the rules for what a backup leaves out and answers which of them apply to a file or
 * directory. Collection starts in details() without arguments, which turns registry values and
 * nottobackup.cfg into Entry items through addPaths() and the two addValue() overloads. details()
 * with a list loads such items: parseLocation() picks the volume, and addOperation() files the
 * rule under its directory. Queries then walk the rules for all volumes, followed by those of one
 * volume, and keep the highest operation type found. Loading follows the OSType in the list, so
 * rules collected on one system can be evaluated on another.
 */
#include "baselibrary/nottobackup.h"

#include "baselibrary/config.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/systeminfo.h"
#include "baselibrary/trace.h"
#include "platform/registry.h"

namespace Quarn {

namespace {

QString const gsWindows = QStringLiteral("Windows");
QString const gsLinux = QStringLiteral("Linux");

// Values of this key join the NotToBackup entries; those of the next key go into a separate
// NotToSnapshot list.
QString const gsFilesNotToBackup = QStringLiteral("SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToBackup");
QString const gsFilesNotToSnapshot =
    QStringLiteral("SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToSnapshot");

// Room for an expanded path, in characters.
qsizetype const EXPANSION_CAPACITY = 32768;

using OsTypeE = SystemInfo::OsType;
using SystemInfo::eOsWindows;
using SystemInfo::eOsMac;
using SystemInfo::eOsLinux;

OsTypeE machineOsType()
{
    return SystemInfo::osType();
}

// The Windows and Linux names are the ones details() compares OSType with when it loads a list.
// Mac is recorded, but selects no rules there.
QString osTypeName(OsTypeE type)
{
    switch (type) {
    case eOsWindows:
        return gsWindows;
    case eOsMac:
        return QStringLiteral("Mac");
    case eOsLinux:
        return gsLinux;
    }
    return QString();
}

// The path delimiter of this machine's paths.
QChar machineDelimiter()
{
    return machineOsType() == eOsWindows ? QLatin1Char('\\') : QLatin1Char('/');
}

// Replaces each %NAME% whose environment variable is set by its value; other
// text, unset names and a lone % stay as they are. False when the result does
// not fit the expansion room.
bool expandEnvironment(QString const& path, QString& expanded)
{
    QString result;
    qsizetype position = 0;
    // Values put in are not expanded again. With A and b unset and C set to x, "%A%b%C%" becomes
    // "%A%bx": each failed name is copied up to its closing percent sign, which then opens the
    // next one. As close lies beyond open, each pass moves forward.
    while (position < path.size()) {
        qsizetype const open = path.indexOf(QLatin1Char('%'), position);
        qsizetype const close = open < 0 ? -1 : path.indexOf(QLatin1Char('%'), open + 1);
        if (close < 0) {
            result += path.mid(position);
            break;
        }
        result += path.mid(position, open - position);
        QString const name = path.mid(open + 1, close - open - 1);
        QByteArray const variable = name.toLocal8Bit();
        if (!name.isEmpty() && qEnvironmentVariableIsSet(variable.constData())) {
            result += qEnvironmentVariable(variable.constData());
            position = close + 1;
        } else {
            // The closing % may open the next name.
            result += path.mid(open, close - open);
            position = close;
        }
        if (result.size() >= EXPANSION_CAPACITY)
            return false;
    }
    // Tested again because the break above skips the test inside the loop after adding the tail.
    // On failure, expanded keeps its old value.
    if (result.size() >= EXPANSION_CAPACITY)
        return false;
    expanded = result;
    return true;
}

// The multi-string values of a registry key, in key order; the other values
// play no part. False when the key cannot be read.
bool readMultiStrings(Platform::Registry const& registry, QString const& key, QList<QStringList>& values)
{
    QList<Platform::Registry::ValueS> all;
    Platform::Registry::ResultE const result = registry.enumerateValues(key, all);
    if (result != Platform::Registry::eRegistryOk) {
        QTRACE(eTraceBackup, TraceDebug,
               << "Failed to open" << key << static_cast<int>(result) << TraceErrorCode(registry.error()));
        return false;
    }
    for (Platform::Registry::ValueS const& value : all) {
        if (value.meType == Platform::Registry::eRegistryMultiString)
            values.append(value.mtStrings);
    }
    return true;
}

// The suite's own directories, named in nottobackup.cfg by placeholders.
struct SuitePlaceholderS {
    char const* mpcName;
    // A function and not a value, so the directory is asked for when an entry is added and not
    // while static objects are being set up.
    QString const& (*mpfDirectory)();
};
SuitePlaceholderS const gatSuitePlaceholders[] = {
    {"%QuarnRuntime%", &FixedPath::runtime},
    {"%QuarnTrace%", &FixedPath::trace},
    {"%QuarnRepository%", &FixedPath::repository},
};

QRegularExpression::PatternOptions patternOptions(Qt::CaseSensitivity sensitivity)
{
    return sensitivity == Qt::CaseInsensitive ? QRegularExpression::CaseInsensitiveOption
                                              : QRegularExpression::NoPatternOption;
}

bool onlyAsterisks(QString const& text)
{
    // Empty text is no wildcard; otherwise an empty name would turn into a rule for all files.
    if (text.isEmpty())
        return false;
    for (QChar c : text)
        if (c != QLatin1Char('*'))
            return false;
    return true;
}

// A file-name glob as a regular expression: "*" any run of characters except
// the delimiter, "?" exactly one such character, everything else itself.
QString globToRegularExpression(QString const& glob, QChar delimiter)
{
    QString const notDelimiter = QStringLiteral("[^") + QRegularExpression::escape(QString(delimiter)) +
                                 QLatin1Char(']');
    QString result;
    QString literal;
    // Ordinary characters are gathered in literal and escaped as a run when a wildcard or the end
    // arrives, so that a dot stays a dot. With a slash as delimiter, "a*.t?t" becomes
    // "a[^\/]*\.t[^\/]t".
    for (QChar c : glob) {
        if (c != QLatin1Char('*') && c != QLatin1Char('?')) {
            literal += c;
            continue;
        }
        result += QRegularExpression::escape(literal);
        literal.clear();
        result += notDelimiter;
        if (c == QLatin1Char('*'))
            result += QLatin1Char('*');
    }
    return result + QRegularExpression::escape(literal);
}

// The directory text of a list of components, from the second on, ending in
// the delimiter; empty for the volume's root.
QString directoryOfComponents(QStringList const& components, QChar delimiter)
{
    // The first component is the volume and is left out: "C:", "Users", "x" give "Users\x\", and
    // "C:" alone gives empty text.
    QString directory = components.mid(1).join(delimiter);
    if (!directory.isEmpty() && !directory.endsWith(delimiter))
        directory += delimiter;
    return directory;
}

} // namespace

// ---------------------------------------------------------------------------
// The shared state of a matcher.

class NotToBackup::Data : public QSharedData {
public:
    Data() : moDelimiter(QLatin1Char('/')), meSensitivity(Qt::CaseSensitive) {}

    // Rules for paths that name no particular volume, sorted by path as addOperation() inserts
    // them.
    QList<Operation> mtAllVolumes;
    // Rules by volume. The key includes the delimiter and is lower case for Windows rules, such as
    // "c:\"; volumeOperations() has to build it the same way.
    QHash<QString, QList<Operation>> mtVolumes;
    // The delimiter and the case sensitivity come from the loaded OSType and not from the machine
    // the code runs on.
    QChar moDelimiter;
    Qt::CaseSensitivity meSensitivity;
    // Kept after loading so that the next details() call can take over its writer list.
    XmlList moCurrentDetails;
};

// ---------------------------------------------------------------------------

NotToBackup::Expression::Expression(OpType type, QString const& pattern, Qt::CaseSensitivity sensitivity,
                                    bool recurse)
    : meType(type), moExpression(pattern, patternOptions(sensitivity)), mbRecurse(recurse)
{
    // Compiles the expression now instead of at the first match, as it may be tested against many
    // names.
    moExpression.optimize();
}

// A search, not a full match. The anchors are part of the pattern that addOperation() builds, so
// an unanchored pattern would accept names that merely contain it.
bool NotToBackup::Expression::accepts(QString const& name) const
{
    return moExpression.match(name).hasMatch();
}

void NotToBackup::Expressions::expression(ExpressionPtr const& expression, bool partial)
{
    mtExpressions.append(qMakePair(expression, partial));
}

// Answers for one name in the directory for which expressions() filled this object. The directory
// tests are already done, so only the name is left to check.
NotToBackup::OpType NotToBackup::Expressions::opType(QString const& name) const
{
    OpType result = eNothing;
    for (QPair<ExpressionPtr, bool> const& pair : mtExpressions) {
        // Partial means that the rule's directory lies above the one asked about, which a rule
        // without recursion does not reach.
        if (!pair.first->recurse() && pair.second)
            continue;
        // The type is compared first, so the regular expression runs only when it could raise the
        // result.
        if (pair.first->type() > result && pair.first->accepts(name))
            result = pair.first->type();
        if (result == eLiveOnly)
            break;
    }
    return result;
}

void NotToBackup::Expressions::display() const
{
    QTRACE(eTraceBackup, TraceDebug, << "Start Expressions");
    for (QPair<ExpressionPtr, bool> const& pair : mtExpressions)
        QTRACE(eTraceBackup, TraceDebug,
               << "Expression" << pair.first->pattern() << pair.first->type() << "Recurse"
                                << pair.first->recurse() << "Partial" << pair.second);
    QTRACE(eTraceBackup, TraceDebug, << "End Expressions");
}

// Without a pattern the path itself is compared as a prefix and no expression is built.
NotToBackup::Operation::Operation(QString const& path, QChar delimiter, Qt::CaseSensitivity sensitivity,
                                  bool pattern, QStringList const& components)
    : msPath(path), moDelimiter(delimiter), meSensitivity(sensitivity), mbPattern(pattern)
{
    if (!mbPattern)
        return;
    // Each component is a glob over one directory name; a component of
    // asterisks alone stands for any one directory name.
    QString const escapedDelimiter = QRegularExpression::escape(QString(delimiter));
    // Anchored at the start but not at the end, so directories below the rule's own match too and
    // matches() can report them as partial. With slashes, the components home, an asterisk and
    // cache give "^home\/[^\/]+\/cache\/". The final delimiter keeps "home/ann/cacheold/" from
    // matching.
    QString expression = QStringLiteral("^");
    for (QString const& component : components) {
        if (onlyAsterisks(component))
            expression += QStringLiteral("[^") + escapedDelimiter + QStringLiteral("]+");
        else
            expression += globToRegularExpression(component, delimiter);
        expression += escapedDelimiter;
    }
    moExpression = QRegularExpression(expression, patternOptions(sensitivity));
    moExpression.optimize();
    QTRACE(eTraceBackup, TraceDebug, << "Pattern" << expression);
}

// The directory must be relative to the volume and end in the delimiter, or be empty for the root.
// The partial flag is set only when the result is true, and tells that the directory lies below
// the rule's own.
bool NotToBackup::Operation::matches(QString const& directory, bool& partial) const
{
    if (mbPattern) {
        QRegularExpressionMatch const match = moExpression.match(directory);
        if (!match.hasMatch())
            return false;
        // With the expression for home, any name and cache, "home/ann/cache/img/" has 19
        // characters of which 15 are captured, so the match is partial. For "home/ann/cache/" both
        // numbers are 15 and it is exact.
        partial = match.capturedLength() < directory.size();
        return true;
    }
    // The stored path ends in the delimiter, so "tmp/" covers "tmp/a/" but not "tmpx/". The empty
    // path of a root rule covers every directory.
    if (!directory.startsWith(msPath, meSensitivity))
        return false;
    partial = msPath.size() < directory.size();
    return true;
}

// ---------------------------------------------------------------------------

NotToBackup::NotToBackup() : mpoData(new Data) {}

NotToBackup::NotToBackup(XmlList const& details) : mpoData(new Data)
{
    this->details(details);
}

NotToBackup::NotToBackup(NotToBackup const& other) = default;
NotToBackup& NotToBackup::operator=(NotToBackup const& other) = default;
NotToBackup::~NotToBackup() = default;

XmlList const& NotToBackup::currentDetails() const
{
    return mpoData->moCurrentDetails;
}

QChar NotToBackup::delimiter() const
{
    return mpoData->moDelimiter;
}

// Replaces all rules with those in the list. Pointers from volumeOperations() into the old rules
// must not be kept across this call.
void NotToBackup::details(XmlList const& details)
{
    Data& data = *mpoData;

    // Details that bring no writer list keep the one loaded before, so reloading the other rules
    // does not lose the writers' exclusions. The collecting details() produces no such item.
    XmlListIterator const writers = details.first(QStringLiteral("WriterNotToSnapshot"));
    if (writers.isNull() || writers.type() != XmlList::eTypeList) {
        XmlList previousWriters;
        data.moCurrentDetails.get(previousWriters, QStringLiteral("WriterNotToSnapshot"));
        XmlList current = details.clone();
        current.set(QStringLiteral("WriterNotToSnapshot"), previousWriters, XmlList::eSetModify);
        data.moCurrentDetails = current;
    } else {
        data.moCurrentDetails = details.clone();
    }
    XmlList const& current = data.moCurrentDetails;

    // Emptied before OSType is looked at, so an unsupported system leaves a matcher without rules,
    // whose queries answer eNothing, and not one with the previous rules.
    data.mtAllVolumes.clear();
    data.mtVolumes.clear();
    data.moDelimiter = QLatin1Char('/');
    data.meSensitivity = Qt::CaseSensitive;

    QString osType;
    current.get(osType, QStringLiteral("OSType"));
    if (osType == gsWindows) {
        data.moDelimiter = QLatin1Char('\\');
        data.meSensitivity = Qt::CaseInsensitive;
    } else if (osType != gsLinux) {
        QTRACE(eTraceBackup, TraceDebug, << "OSType" << osType << "matches nothing");
        return;
    }

    XmlList notToBackup;
    current.get(notToBackup, QStringLiteral("NotToBackup"));
    for (XmlListIterator it = notToBackup.first(QStringLiteral("Entry")); !it.isNull();
         it.next(QStringLiteral("Entry"))) {
        if (it.type() != XmlList::eTypeList)
            continue;
        XmlList entry;
        notToBackup.get(entry, it);
        QString path;
        bool recurse = false;
        bool pattern = false;
        bool directory = false;
        QString operation = QStringLiteral("Exclude");
        entry.get(path, QStringLiteral("Path"));
        entry.get(recurse, QStringLiteral("Recurse"));
        entry.get(pattern, QStringLiteral("Pattern"));
        entry.get(directory, QStringLiteral("Directory"));
        entry.get(operation, QStringLiteral("Operation"));
        // An entry with any other operation is skipped. That includes the text Nothing, which
        // addValue() writes for a type that is neither eExclude nor eLiveOnly.
        OpType type;
        if (operation == QLatin1String("Exclude"))
            type = eExclude;
        else if (operation == QLatin1String("LiveOnly"))
            type = eLiveOnly;
        else
            continue;
        QList<Operation>* target = nullptr;
        QStringList components;
        if (parseLocation(path, target, components))
            addOperation(type, *target, components, recurse, pattern, directory);
    }

    XmlList writerList;
    current.get(writerList, QStringLiteral("WriterNotToSnapshot"));
    // Items are taken whatever their name, as long as they are lists. They become eExclude file
    // rules, with false passed for pattern and directory, and merge with the rules already loaded
    // above.
    for (XmlListIterator it = writerList.first(); !it.isNull(); it.next()) {
        if (it.type() != XmlList::eTypeList)
            continue;
        XmlList entry;
        writerList.get(entry, it);
        QString path;
        bool recurse = false;
        bool pattern = false;
        bool directory = false;
        entry.get(path, QStringLiteral("Path"));
        entry.get(recurse, QStringLiteral("Recurse"));
        entry.get(pattern, QStringLiteral("Pattern"));
        entry.get(directory, QStringLiteral("Directory"));
        QTRACE(eTraceBackup, TraceDebug,
               << "Writer" << path << "Recurse" << recurse << "Pattern" << pattern << "Directory" << directory);
        QList<Operation>* target = nullptr;
        QStringList components;
        if (parseLocation(path, target, components))
            addOperation(eExclude, *target, components, recurse, false, false);
    }

    QTRACE(eTraceBackup, TraceDebug, << "Start All Volumes");
    display(data.mtAllVolumes);
    QTRACE(eTraceBackup, TraceDebug, << "End All Volumes");
    for (auto it = data.mtVolumes.cbegin(); it != data.mtVolumes.cend(); ++it) {
        QTRACE(eTraceBackup, TraceDebug, << "Start Volume" << it.key());
        display(it.value());
        QTRACE(eTraceBackup, TraceDebug, << "End Volume" << it.key());
    }
}

// Splits a rule's path into volume and components and selects the list it belongs to.
// "C:\Temp\a.txt" goes to volume "c:\" with Temp and a.txt. "\Temp\a.txt", "?:\Temp\a.txt" and,
// for Linux rules, "/tmp/x" go to all volumes. A path without a delimiter, or with nothing after
// the volume, gives false and leaves target as it was.
bool NotToBackup::parseLocation(QString const& path, QList<Operation>*& target, QStringList& components)
{
    Data& data = *mpoData;
    QChar const delimiter = data.moDelimiter;
    if (!path.contains(delimiter))
        return false;

    QString rest = path;
    QString volume;
    bool allVolumes = false;
    if (path.startsWith(delimiter)) {
        allVolumes = true;
        rest = path.mid(1);
    } else if (delimiter == QLatin1Char('\\') && path.startsWith(QLatin1String("?:\\"))) {
        allVolumes = true;
        rest = path.mid(3);
    } else if (delimiter == QLatin1Char('\\') && path.size() > 2 && path.at(1) == QLatin1Char(':') &&
               path.at(2) == QLatin1Char('\\')) {
        // Hash keys are case sensitive, so the volume is lowered here and again in
        // volumeOperations(). The three characters include the delimiter, as do the volumes that
        // the queries cut from a path.
        volume = path.left(3).toLower();
        rest = path.mid(3);
    }

    // Skipping empty parts means that a doubled or trailing delimiter adds no component.
    components = rest.split(delimiter, Qt::SkipEmptyParts);
    if (components.isEmpty())
        return false;
    if (allVolumes) {
        QTRACE(eTraceBackup, TraceDebug, << "All Volumes" << components.join(delimiter));
        target = &data.mtAllVolumes;
    } else {
        QTRACE(eTraceBackup, TraceDebug, << "Volume" << volume << components.join(delimiter));
        // Creates the volume's list on first use. The pointer has to be used before another volume
        // is added, because a growing hash may move its values.
        target = &data.mtVolumes[volume];
    }
    return true;
}

// Files a rule under its directory, merging it with an equal one. Unless it is a directory rule,
// the last component is removed from components and becomes the file name: Temp and "*.tmp" give
// the path "Temp\" and the expression "^[^\\]*\.tmp$".
void NotToBackup::addOperation(OpType type, QList<Operation>& list, QStringList& components, bool recurse,
                               bool pattern, bool directory)
{
    Data const& data = *mpoData;
    QChar const delimiter = data.moDelimiter;
    Qt::CaseSensitivity const sensitivity = data.meSensitivity;

    QString name;
    if (!directory && !components.isEmpty())
        name = components.takeLast();
    QString path = components.join(delimiter);
    // In the volume's root there is no directory component to treat as a glob, so the plain prefix
    // test with an empty path is used.
    if (components.isEmpty())
        pattern = false;
    else
        path += delimiter;
    QTRACE(eTraceBackup, TraceDebug,
           << "Insert" << path << "Name" << name << type << "Recurse" << recurse << "Pattern" << pattern
                       << "Directory" << directory);

    // Finds the insertion point that keeps the list sorted. The comparison follows the rules' case
    // sensitivity, so on Windows "Temp\" and "temp\" share one operation.
    qsizetype index = 0;
    while (index < list.size() && QString::compare(list.at(index).msPath, path, sensitivity) < 0) {
        QTRACE(eTraceBackup, TraceDebug, << "Compare to" << list.at(index).msPath);
        ++index;
    }
    if (index == list.size() || QString::compare(list.at(index).msPath, path, sensitivity) != 0) {
        QTRACE(eTraceBackup, TraceDebug, << (pattern ? "Insert new profile" : "Insert new path") << path);
        list.insert(index, Operation(path, delimiter, sensitivity, pattern, components));
    }
    // Taken after the insertion, which may move the elements of the list.
    Operation& operation = list[index];

    if (directory) {
        // An operation holds at most one directory expression. Its pattern is empty because the
        // operation's path decides the match and no name is tested.
        if (!operation.mpoDirectoryExpression) {
            operation.mpoDirectoryExpression =
                boost::shared_ptr<Expression>(new Expression(type, QString(), sensitivity, recurse));
        } else {
            // Merging keeps the higher type and the wider reach, so the result is at least as
            // strong as either rule, whatever their order.
            Expression& existing = *operation.mpoDirectoryExpression;
            if (type > existing.meType)
                existing.meType = type;
            existing.mbRecurse = existing.mbRecurse || recurse;
        }
        return;
    }

    if (sensitivity == Qt::CaseInsensitive)
        name = name.toLower();
    // By Windows custom "*.*" means all files, including those without a dot. Taken as an ordinary
    // glob it would demand one.
    if (name == QLatin1String("*.*"))
        name = QStringLiteral("*");
    QString expression;
    // Any name of at least one character matches. Other names are anchored at both ends, so that
    // "a.txt" does not accept "ba.txt".
    if (onlyAsterisks(name))
        expression = QStringLiteral(".+");
    else
        expression = QLatin1Char('^') + globToRegularExpression(name, delimiter) + QLatin1Char('$');
    QTRACE(eTraceBackup, TraceDebug, << "Name" << name << "Pattern" << expression);

    // The same name in the same directory keeps one expression, merged in the way directory rules
    // are.
    for (ExpressionPtr const& existing : operation.mtFileExpressions) {
        if (QString::compare(existing->pattern(), expression, sensitivity) == 0) {
            existing->mbRecurse = existing->mbRecurse || recurse;
            if (type > existing->meType)
                existing->meType = type;
            QTRACE(eTraceBackup, TraceDebug, << "Matched" << expression);
            return;
        }
    }
    QTRACE(eTraceBackup, TraceDebug, << "Add Expresion" << expression);
    operation.mtFileExpressions.append(
        boost::shared_ptr<Expression>(new Expression(type, expression, sensitivity, recurse)));
}

// Returns null when the volume has no rules of its own. The volume must include its delimiter,
// such as "C:\".
QList<NotToBackup::Operation> const* NotToBackup::volumeOperations(QString const& volume) const
{
    Data const& data = *mpoData;
    QString const key = data.meSensitivity == Qt::CaseInsensitive ? volume.toLower() : volume;
    auto const found = data.mtVolumes.constFind(key);
    if (found == data.mtVolumes.cend()) {
        QTRACE(eTraceBackup, TraceDebug, << "Volume" << key << "not found");
        return nullptr;
    }
    return &found.value();
}

// The incoming result is a floor that rules can raise but not lower, which lets the caller chain
// two lists. Once eLiveOnly is reached no further rule is examined.
NotToBackup::OpType NotToBackup::fileOpType(QList<Operation> const& list, QString const& directory,
                                            QString const& name, OpType result) const
{
    for (Operation const& operation : list) {
        if (result == eLiveOnly)
            break;
        bool partial = false;
        if (!operation.matches(directory, partial))
            continue;
        // A directory rule covers the files in that directory whatever their names. Without
        // recursion it needs an exact directory match, and the same holds for the file rules
        // below.
        if (operation.mpoDirectoryExpression) {
            Expression const& expression = *operation.mpoDirectoryExpression;
            if ((expression.mbRecurse || !partial) && expression.meType > result)
                result = expression.meType;
        }
        for (ExpressionPtr const& expression : operation.mtFileExpressions) {
            if (result == eLiveOnly)
                break;
            if (!expression->mbRecurse && partial)
                continue;
            if (expression->meType > result && expression->accepts(name))
                result = expression->meType;
        }
    }
    return result;
}

NotToBackup::OpType NotToBackup::fileOpType(QString const& volume, QString const& directory,
                                            QString const& name) const
{
    OpType result = fileOpType(mpoData->mtAllVolumes, directory, name, eNothing);
    if (result != eLiveOnly) {
        // The result from the rules for all volumes is passed on, so a volume's own rules can
        // strengthen it but not cancel it.
        if (QList<Operation> const* list = volumeOperations(volume))
            result = fileOpType(*list, directory, name, result);
    }
    QTRACE(eTraceBackup, TraceDebug, << "File" << volume << directory << name << result);
    return result;
}

// The directory is given with its volume and must end in the delimiter, since it is passed on
// unchanged. "C:\Temp\" is split after the first delimiter into "C:\" and "Temp\".
NotToBackup::OpType NotToBackup::fileOpType(QString const& directory, QString const& name) const
{
    QChar const delimiter = mpoData->moDelimiter;
    qsizetype const first = directory.indexOf(delimiter);
    if (first < 0)
        return eNothing;
    return fileOpType(directory.left(first + 1), directory.mid(first + 1), name);
}

// Splits a full path into volume, directory and name. In "C:\Temp\a.txt" the first delimiter is at
// 2 and the name starts at 8, so the directory is the 5 characters from position 3, "Temp\". A
// path without a delimiter gives eNothing.
NotToBackup::OpType NotToBackup::fileOpType(QString const& path) const
{
    QChar const delimiter = mpoData->moDelimiter;
    qsizetype const first = path.indexOf(delimiter);
    if (first < 0)
        return eNothing;
    qsizetype nameStart;
    qsizetype nameEnd = path.size();
    // A trailing delimiter is not part of the name: "C:\Temp\sub\" asks about sub in "Temp\".
    if (path.endsWith(delimiter)) {
        nameEnd = path.size() - 1;
        // A volume root such as "C:\" has no name to test.
        if (nameEnd <= first)
            return eNothing;
        // The search starts one character before the trailing delimiter; otherwise it would find
        // that delimiter and the name would be empty.
        nameStart = path.lastIndexOf(delimiter, nameEnd - 1) + 1;
    } else {
        nameStart = path.lastIndexOf(delimiter) + 1;
    }
    QString const name = path.mid(nameStart, nameEnd - nameStart);
    if (name.isEmpty())
        return eNothing;
    return fileOpType(path.left(first + 1), path.mid(first + 1, nameStart - first - 1), name);
}

// Looks at directory rules alone. A directory whose files are all excluded by a file rule still
// gives eNothing here.
NotToBackup::OpType NotToBackup::directoryOpType(QList<Operation> const& list, QString const& directory,
                                                 OpType result) const
{
    for (Operation const& operation : list) {
        if (result == eLiveOnly)
            break;
        if (!operation.mpoDirectoryExpression)
            continue;
        bool partial = false;
        if (!operation.matches(directory, partial))
            continue;
        Expression const& expression = *operation.mpoDirectoryExpression;
        if ((expression.mbRecurse || !partial) && expression.meType > result)
            result = expression.meType;
    }
    return result;
}

NotToBackup::OpType NotToBackup::directoryOpType(QString const& volume, QString const& directory) const
{
    Data const& data = *mpoData;
    QString completed = directory;
    // matches() compares with paths that end in the delimiter, so "Temp" without it would miss a
    // rule for "Temp\". The root stays empty.
    if (!completed.isEmpty() && !completed.endsWith(data.moDelimiter))
        completed += data.moDelimiter;
    OpType result = directoryOpType(data.mtAllVolumes, completed, eNothing);
    // Skipping the lookup when no volume has rules also avoids a trace line for each directory
    // asked about.
    if (result != eLiveOnly && !data.mtVolumes.isEmpty()) {
        if (QList<Operation> const* list = volumeOperations(volume))
            result = directoryOpType(*list, completed, result);
    }
    return result;
}

NotToBackup::OpType NotToBackup::directoryOpType(QString const& path) const
{
    QChar const delimiter = mpoData->moDelimiter;
    qsizetype const first = path.indexOf(delimiter);
    if (first < 0) {
        QTRACE(eTraceBackup, TraceDebug, << "No delimiter" << path);
        return eNothing;
    }
    QTRACE(eTraceBackup, TraceDebug, << "Check" << path << "against all volumes");
    return directoryOpType(path.left(first + 1), path.mid(first + 1));
}

// The first component is the volume without its delimiter, such as "C:", which is added to form
// the key.
NotToBackup::OpType NotToBackup::directoryOpType(QStringList const& components) const
{
    if (components.isEmpty())
        return eNothing;
    QChar const delimiter = mpoData->moDelimiter;
    QString const directory = directoryOfComponents(components, delimiter);
    QTRACE(eTraceBackup, TraceDebug, << "Directory" << directory);
    return directoryOpType(components.first() + delimiter, directory);
}

// Collects the file rules that can apply in one directory, so that its names can be tested through
// Expressions::opType() without repeating the directory match. A true result does not mean that
// something was added to out.
bool NotToBackup::expressions(QList<Operation> const& list, Expressions& out, QString const& directory) const
{
    bool result = false;
    for (Operation const& operation : list) {
        bool partial = false;
        if (!operation.matches(directory, partial)) {
            // The rule lies below the directory asked about. For "Users\" and a rule in
            // "Users\Public\" the result is true with nothing collected, which tells the caller
            // that going deeper may still find rules.
            if (!operation.mbPattern && operation.msPath.startsWith(directory, mpoData->meSensitivity)) {
                QTRACE(eTraceBackup, TraceDebug,
                       << "Path" << directory << "Location" << operation.msPath << "Possible");
                result = true;
            }
            continue;
        }
        QTRACE(eTraceBackup, TraceDebug, << "Path" << directory << "Location" << operation.msPath << "Matched");
        for (ExpressionPtr const& expression : operation.mtFileExpressions) {
            // A rule from a parent directory is collected only if it recurses.
            if (expression->mbRecurse || !partial) {
                out.expression(expression, partial);
                result = true;
            }
        }
    }
    return result;
}

bool NotToBackup::expressions(Expressions& out, QStringList const& components) const
{
    if (components.isEmpty())
        return false;
    Data const& data = *mpoData;
    QString const directory = directoryOfComponents(components, data.moDelimiter);
    bool result = expressions(data.mtAllVolumes, out, directory);
    if (!data.mtVolumes.isEmpty()) {
        // The call stands to the left of the "or" so that it runs and fills out even when result
        // is already true.
        if (QList<Operation> const* list = volumeOperations(components.first() + data.moDelimiter))
            result = expressions(*list, out, directory) || result;
    }
    QTRACE(eTraceBackup, TraceDebug, << "OUT:expressions" << result);
    return result;
}

void NotToBackup::display(QList<Operation> const& list) const
{
    for (Operation const& operation : list) {
        QTRACE(eTraceBackup, TraceDebug, << "Start Operation" << operation.msPath);
        if (operation.mbPattern)
            QTRACE(eTraceBackup, TraceDebug, << "Pattern" << operation.moExpression.pattern());
        QTRACE(eTraceBackup, TraceDebug, << "Start File Expression List");
        for (ExpressionPtr const& expression : operation.mtFileExpressions)
            QTRACE(eTraceBackup, TraceDebug,
                   << expression->pattern() << expression->meType << "Recurse" << expression->mbRecurse);
        QTRACE(eTraceBackup, TraceDebug, << "End File Expression List");
        if (operation.mpoDirectoryExpression) {
            QTRACE(eTraceBackup, TraceDebug, << "Start Directory Expression");
            QTRACE(eTraceBackup, TraceDebug,
                   << operation.mpoDirectoryExpression->meType << "Recurse"
                                                               << operation.mpoDirectoryExpression->mbRecurse);
            QTRACE(eTraceBackup, TraceDebug, << "End Directory Expression List");
        }
        QTRACE(eTraceBackup, TraceDebug, << "End Operation");
    }
}

// ---------------------------------------------------------------------------
// Collection.

void NotToBackup::setupSystem(QString& family, QStringList& profiles, QStringList& temporaries)
{
    family.clear();
    profiles.clear();
    temporaries.clear();
    if (machineOsType() == eOsLinux) {
        family = gsLinux;
        // The asterisk stands for each user's directory. addUnder in addValue() notices it and
        // marks such entries as patterns.
        profiles << QStringLiteral("/root") << QStringLiteral("/home/*");
        temporaries << QStringLiteral("/tmp") << QStringLiteral("/var/tmp");
    }
}

// Collects this machine's rules in the form that the loading details() reads: OSType and
// NotToBackup, with NotToSnapshot added when its registry key can be read.
XmlList NotToBackup::details()
{
    XmlList result;
    QString family;
    QStringList profiles;
    QStringList temporaries;
    setupSystem(family, profiles, temporaries);
    result.set(QStringLiteral("OSType"), osTypeName(machineOsType()), XmlList::eSetModify);

    ConfigLocal config(QStringLiteral("nottobackup.cfg"));
    XmlList const& file = config;
    bool ignoreRegistry = false;
    file.get(ignoreRegistry, QStringLiteral("IgnoreRegistry"));

    XmlList entries;
    // IgnoreRegistry leaves just the entries of the configuration file. A key that cannot be read
    // is passed over and does not stop the collection.
    if (!ignoreRegistry) {
        Platform::Registry const registry;
        QList<QStringList> values;
        if (readMultiStrings(registry, gsFilesNotToBackup, values))
            enumerateKey(profiles, temporaries, entries, values);
        values.clear();
        if (readMultiStrings(registry, gsFilesNotToSnapshot, values)) {
            XmlList snapshotEntries;
            enumerateKey(profiles, temporaries, snapshotEntries, values);
            result.set(QStringLiteral("NotToSnapshot"), snapshotEntries, XmlList::eSetModify);
        }
    }

    // Configuration entries are added after those from the registry, in the same list.
    for (XmlListIterator it = file.first(QStringLiteral("Entry")); !it.isNull(); it.next(QStringLiteral("Entry"))) {
        if (it.type() != XmlList::eTypeList)
            continue;
        XmlList entry;
        file.get(entry, it);
        QString path;
        bool recurse = false;
        bool pattern = false;
        bool directory = false;
        QString os;
        QString operation = QStringLiteral("Exclude");
        entry.get(path, QStringLiteral("Path"));
        entry.get(recurse, QStringLiteral("Recurse"));
        entry.get(pattern, QStringLiteral("Pattern"));
        entry.get(directory, QStringLiteral("Directory"));
        entry.get(os, QStringLiteral("OS"));
        entry.get(operation, QStringLiteral("Operation"));
        OpType type = eNothing;
        if (operation == QLatin1String("Exclude"))
            type = eExclude;
        else if (operation == QLatin1String("LiveOnly"))
            type = eLiveOnly;
        // An entry without an OS item needs a known operation. One with an OS item is judged by
        // that alone, and if its operation is unknown it is written as Nothing, which loading
        // skips.
        bool const wanted = os.isEmpty() ? type != eNothing : os == family;
        if (wanted)
            addValue(type, path, profiles, temporaries, entries, recurse, directory, pattern);
    }

    result.set(QStringLiteral("NotToBackup"), entries, XmlList::eSetModify);
    QTRACE(eTraceBackup, TraceDebug, << "Details" << result.toBinary());
    return result;
}

// Turns a list of path strings into bare entries without an OSType, the shape that loading reads
// under WriterNotToSnapshot. Items that are not strings are ignored.
XmlList NotToBackup::otherDetails(XmlList const& list)
{
    XmlList result;
    QString family;
    QStringList profiles;
    QStringList temporaries;
    setupSystem(family, profiles, temporaries);

    QStringList paths;
    for (XmlListIterator it = list.first(); !it.isNull(); it.next()) {
        if (it.type() != XmlList::eTypeString)
            continue;
        QString path = it.getString();
        // The Windows prefix for long paths is 4 characters. If it stayed, parseLocation() would
        // see a leading delimiter and file the rule under all volumes, with "?" as its first
        // directory.
        if (path.startsWith(QLatin1String("\\\\?\\"), Qt::CaseInsensitive))
            path.remove(0, 4);
        paths.append(path);
    }
    addPaths(profiles, temporaries, result, paths);
    QTRACE(eTraceBackup, TraceDebug, << "Details" << result.toBinary());
    return result;
}

void NotToBackup::enumerateKey(QStringList const& profiles, QStringList const& temporaries, XmlList& entries,
                               QList<QStringList> const& values)
{
    for (QStringList const& value : values)
        addPaths(profiles, temporaries, entries, value);
    QTRACE(eTraceBackup, TraceDebug, << "No more values");
}

void NotToBackup::addPaths(QStringList const& profiles, QStringList const& temporaries, XmlList& entries,
                           QStringList const& paths)
{
    QString const recurseSuffix = QStringLiteral(" /s");
    QString const allFiles = QString(machineDelimiter()) + QLatin1Char('*');
    // The path is a copy because the suffix is cut off below, and the caller's list must stay as
    // it is.
    for (QString path : paths) {
        if (path.isEmpty())
            continue;
        QTRACE(eTraceBackup, TraceDebug, << "Value" << path);
        bool recurse = false;
        // In these registry values a trailing " /s" asks for subdirectories to be included.
        // "C:\Temp\* /s" becomes "C:\Temp\*" with recurse set.
        if (path.endsWith(recurseSuffix, Qt::CaseInsensitive)) {
            path.chop(recurseSuffix.size());
            recurse = true;
        }
        // A recursive path that ends in all files is passed on twice, first as a directory rule
        // and then as a file rule.
        if (recurse && path.endsWith(allFiles))
            addValue(eExclude, path, profiles, temporaries, entries, true, true, false);
        addValue(eExclude, path, profiles, temporaries, entries, recurse, false, false);
    }
}

// Replaces a placeholder at the start of the path and passes the outcome to the other overload,
// once for each directory it stands for. On Linux "%TEMP%/x" gives "/tmp/x" and "/var/tmp/x".
void NotToBackup::addValue(OpType type, QString const& path, QStringList const& profiles,
                           QStringList const& temporaries, XmlList& entries, bool recurse, bool directory,
                           bool pattern)
{
    if (path.isEmpty())
        return;
    // The rest keeps its leading delimiter, so the base directories are joined without adding one.
    // A base with an asterisk makes the entry a pattern even if the caller did not ask for it.
    auto const addUnder = [&](QStringList const& directories, qsizetype placeholderLength) {
        QString const rest = path.mid(placeholderLength);
        for (QString const& base : directories)
            addValue(type, base + rest, entries, recurse, directory, pattern || base.contains(QLatin1Char('*')));
    };
    // Tested before the other overload expands environment variables, since that would insert the
    // values of the current process. The numbers 13 and 6 are the lengths of the placeholders,
    // percent signs included.
    if (path.startsWith(QLatin1String("%UserProfile%"), Qt::CaseInsensitive)) {
        addUnder(profiles, 13);
        return;
    }
    if (path.startsWith(QLatin1String("%TEMP%"), Qt::CaseInsensitive)) {
        addUnder(temporaries, 6);
        return;
    }
    for (SuitePlaceholderS const& placeholder : gatSuitePlaceholders) {
        QLatin1String const name(placeholder.mpcName);
        if (path.startsWith(name, Qt::CaseInsensitive)) {
            QString const& base = placeholder.mpfDirectory();
            // With an empty base only the rest would remain, such as "/logs", which
            // parseLocation() would take for a rule in the root of all volumes.
            if (base.isEmpty()) {
                QTRACE(eTraceBackup, TraceDebug, << "No directory for" << path);
                return;
            }
            addUnder(QStringList(base), name.size());
            return;
        }
    }
    addValue(type, path, entries, recurse, directory, pattern);
}

// Writes one entry. If expansion fails because the result is too long, the path is written with
// its variables unexpanded.
void NotToBackup::addValue(OpType type, QString const& path, XmlList& entries, bool recurse, bool directory,
                           bool pattern)
{
    QString concrete = path;
    if (concrete.contains(QLatin1Char('%'))) {
        QString expanded;
        if (expandEnvironment(concrete, expanded)) {
            concrete = expanded;
            QTRACE(eTraceBackup, TraceDebug, << "Expanded to" << concrete);
        }
    }
    // Expansion can empty the path when a variable is set to an empty value.
    if (concrete.isEmpty())
        return;
    QTRACE(eTraceBackup, TraceDebug, << "Add" << concrete << "to list");
    // These texts have to equal the ones that loading compares with, or the entry is skipped
    // there.
    char const* operation = "Nothing";
    if (type == eExclude)
        operation = "Exclude";
    else if (type == eLiveOnly)
        operation = "LiveOnly";
    XmlList entry;
    entry.set(QStringLiteral("Path"), concrete, XmlList::eSetModify);
    entry.set(QStringLiteral("Recurse"), recurse, XmlList::eSetModify);
    entry.set(QStringLiteral("Pattern"), pattern, XmlList::eSetModify);
    entry.set(QStringLiteral("Directory"), directory, XmlList::eSetModify);
    entry.set(QStringLiteral("Operation"), operation, XmlList::eSetModify);
    entries.set(QStringLiteral("Entry"), entry, XmlList::eSetCreate);
}

Trace& operator<<(Trace& trace, NotToBackup::OpType type)
{
    switch (type) {
    case NotToBackup::eIgnore:
        return trace << "eIgnore";
    case NotToBackup::eNothing:
        return trace << "eNothing";
    case NotToBackup::eExclude:
        return trace << "eExclude";
    case NotToBackup::eLiveOnly:
        return trace << "eLiveOnly";
    }
    return trace;
}

} // namespace Quarn
