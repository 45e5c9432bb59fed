#include "filterdriver/common/filterrules.h"

#include "baselibrary/context.h"
#include "baselibrary/trace.h"
#include "platform/accounts.h"
#include "platform/volumetable.h"

#include <QFile>
#include <QStringDecoder>

#include <cstring>
#include <limits>

using Quarn::Trace;
using Quarn::eTraceApplication;

namespace {

// How a key's value is read.
enum FormE { eFormKeyword, eFormNumber, eFormText, eFormPath, eFormFileName, eFormBytes, eFormNone };

struct Keyword {
    char const* mszName;
    int miValue;
};

// Every list ends at an entry with no name and the value -1, never matched.
Keyword const OPERATIONS[] = {
    {"open", eOpOpen},
    {"close", eOpClose},
    {"read", eOpRead},
    {"write", eOpWrite},
    {"writepath", eOpWritePath},
    {"rename", eOpRename},
    {"create", eOpCreate},
    {"symlink", eOpSymlink},
    {"link", eOpLink},
    {"unlink", eOpUnlink},
    {"mkdir", eOpMkdir},
    {"rmdir", eOpRmdir},
    {"mknod", eOpMknod},
    {"truncate", eOpTruncate},
    {"getattr", eOpGetAttr},
    {"setattr", eOpSetAttr},
    {"getea", eOpGetEa},
    {"setea", eOpSetEa},
    {"removeea", eOpRemoveEa},
    {"getquota", eOpGetQuota},
    {"setquota", eOpSetQuota},
    {"getsecurity", eOpGetSecurity},
    {"setsecurity", eOpSetSecurity},
    {"getvolumeinfo", eOpGetVolumeInfo},
    {"setvolumeinfo", eOpSetVolumeInfo},
    {"getfsctl", eOpGetFsctl},
    {"setfsctl", eOpSetFsctl},
    {"mail", eOpMail},
    {"calendar", eOpCalendar},
    {"contacts", eOpContacts},
    {"tasks", eOpTasks},
    {"notes", eOpNotes},
    {"", -1},
};

Keyword const ACTIONS[] = {
    {"log_nothing", eActionLogNothing},
    {"log_access", eActionLogAccess},
    {"log_changed", eActionLogChanged},
    {"log_changed_and_location", eActionLogChangedAndLocation},
    {"log_changed_and_data", eActionLogChangedAndData},
    {"log_stats", eActionLogStats},
    {"block_operation", eActionBlockOperation},
    {"", -1},
};

Keyword const FS_TYPES[] = {
    {"fixedrw", eFsFixedRW}, {"fixedrom", eFsFixedRom}, {"temprw", eFsTempRW}, {"temprom", eFsTempRom}, {"", -1},
};

Keyword const COMMS_MODES[] = {
    {"journaled", eCommsJournaled}, {"sync", eCommsSync}, {"async", eCommsAsync}, {"", -1},
};

struct Key {
    char const* mszName;
    FilterAttribute meType;
    FormE meForm;
    Keyword const* mpoKeywords;
};

// Searched in this order; "older" carries 13 and "newer" 12.
Key const KEYS[] = {
    {"uid", eAttrUid, eFormBytes, nullptr},
    {"guid", eAttrGid, eFormBytes, nullptr},
    {"path", eAttrPath, eFormPath, nullptr},
    {"filename", eAttrFileName, eFormFileName, nullptr},
    {"process", eAttrProcess, eFormText, nullptr},
    {"time", eAttrTime, eFormNone, nullptr},
    {"fileage", eAttrFileage, eFormNumber, nullptr},
    {"action", eAttrAction, eFormKeyword, ACTIONS},
    {"operation", eAttrOperation, eFormKeyword, OPERATIONS},
    {"archive", eAttrArchive, eFormNumber, nullptr},
    {"mode", eAttrCommsMode, eFormKeyword, COMMS_MODES},
    {"fstype", eAttrFsType, eFormKeyword, FS_TYPES},
    {"older", eAttrOlder, eFormNumber, nullptr},
    {"newer", eAttrNewer, eFormNumber, nullptr},
    {"inside", eAttrWithin, eFormNumber, nullptr},
    {"outside", eAttrWithout, eFormNumber, nullptr},
    {"exuser", eAttrExUser, eFormText, nullptr},
    {"owner", eAttrFileOwner, eFormText, nullptr},
    {"size", eAttrFileSize, eFormNumber, nullptr},
};

QChar const STAR = QLatin1Char('*');

bool startsWith(QStringView text, QStringView prefix)
{
    if (prefix.size() > text.size())
        return false;
    // Most candidates differ within their first characters: a plain loop
    // leaves them sooner than a library call would.
    QChar const* a = text.data();
    QChar const* b = prefix.data();
    for (qsizetype i = 0; i < prefix.size(); ++i) {
        if (a[i] != b[i])
            return false;
    }
    return true;
}

bool isDigit(QChar c)
{
    return c.unicode() >= '0' && c.unicode() <= '9';
}

// The number syntax the capture daemon reads: leading zeros skipped, then an
// "x" or "X" for hexadecimal; digits only; empty reads as 0. Numbers that do
// not fit 32 bits are refused, never wrapped.
bool readNumber(QStringView text, quint32& value)
{
    qsizetype position = 0;
    while (position < text.size() && text.at(position) == QLatin1Char('0'))
        ++position;
    unsigned base = 10;
    if (position > 0 && position < text.size() && (text.at(position) == QLatin1Char('x') || text.at(position) == QLatin1Char('X'))) {
        base = 16;
        ++position;
    }
    quint64 number = 0;
    for (; position < text.size(); ++position) {
        char16_t const c = text.at(position).unicode();
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        number = number * base + digit;
        if (number > std::numeric_limits<quint32>::max())
            return false;
    }
    value = static_cast<quint32>(number);
    return true;
}

// Decimal digits only, at most limit.
bool readDecimal(QStringView text, quint64 limit, quint64& value)
{
    if (text.isEmpty())
        return false;
    value = 0;
    for (QChar const c : text) {
        if (!isDigit(c))
            return false;
        value = value * 10 + (c.unicode() - '0');
        if (value > limit)
            return false;
    }
    return true;
}

void appendLittleEndian(QByteArray& bytes, quint64 value, int width)
{
    for (int i = 0; i < width; ++i)
        bytes.append(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// "S-r-a-s1-s2-...": revision (reported only), 48-bit authority, at most 15
// 32-bit sub-authorities; built with revision 1 in its binary form.
bool sidBytes(QString const& value, QByteArray& bytes)
{
    QStringList const pieces = value.split(QLatin1Char('-'), Qt::SkipEmptyParts);
    if (pieces.size() < 3 || pieces.size() > 3 + Quarn::Platform::kMaxSubAuthorities || pieces.at(0) != QLatin1String("S"))
        return false;
    quint64 revision = 0;
    quint64 authority = 0;
    if (!readDecimal(pieces.at(1), 255, revision) || !readDecimal(pieces.at(2), 0xFFFFFFFFFFFFull, authority))
        return false;
    QTRACE(eTraceApplication, TraceDebug, << "SID revision" << static_cast<unsigned>(revision));
    bytes.clear();
    bytes.append(char(1));
    bytes.append(static_cast<char>(pieces.size() - 3));
    for (int shift = 40; shift >= 0; shift -= 8)
        bytes.append(static_cast<char>((authority >> shift) & 0xFF));
    for (qsizetype i = 3; i < pieces.size(); ++i) {
        quint64 sub = 0;
        if (!readDecimal(pieces.at(i), 0xFFFFFFFFull, sub))
            return false;
        appendLittleEndian(bytes, sub, 4);
    }
    return true;
}

// Comma-separated items: "B" a byte, "S" a 16-bit word, "L" a 32-bit word,
// each the decimal number after the letter; any other item a 32-bit word.
// A number that does not read counts as 0; one too large for its width
// fails.
bool packedBytes(QString const& value, QByteArray& bytes)
{
    bytes.clear();
    for (QString const& item : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        int width = 4;
        QStringView digits = item;
        QChar const first = item.at(0);
        if (first == QLatin1Char('B'))
            width = 1;
        else if (first == QLatin1Char('S'))
            width = 2;
        if (first == QLatin1Char('B') || first == QLatin1Char('S') || first == QLatin1Char('L'))
            digits = digits.mid(1);
        quint64 const limit = width == 4 ? 0xFFFFFFFFull : (1ull << (8 * width)) - 1;
        quint64 number = 0;
        bool allDigits = !digits.isEmpty();
        for (QChar const c : digits)
            allDigits = allDigits && isDigit(c);
        if (allDigits && !readDecimal(digits, limit, number))
            return false;
        appendLittleEndian(bytes, allDigits ? number : 0, width);
    }
    return true;
}

// The standard text of an owner given as a security identifier, so that
// texts compare as the identifiers do.
QString ownerText(QString const& value)
{
    Quarn::Platform::SecurityId sid;
    if (value.startsWith(QLatin1String("S-")) && Quarn::Platform::sidFromText(value, sid))
        return Quarn::Platform::sidToText(sid);
    return value;
}

// The last-sign-wins walk over a signed list: starts as the opposite of the
// first entry's sign; every matching entry sets its own sign. Entries whose
// sign equals the current result cannot change it and are not evaluated.
template <typename Matches>
bool signedList(QList<FilterRules::Attribute> const& list, Matches matches)
{
    if (list.isEmpty())
        return true;
    bool result = !list.first().mbInclude;
    for (FilterRules::Attribute const& attribute : list) {
        if (attribute.mbInclude != result && matches(attribute))
            result = attribute.mbInclude;
    }
    return result;
}

} // namespace

// ---------------------------------------------------------------- Path

bool FilterRules::Path::matchDirectory(QStringView directory) const
{
    QStringView s = directory;
    qsizetype const count = mtParts.size();
    for (qsizetype i = 0; i < count; ++i) {
        QString const& part = mtParts.at(i);
        if (!startsWith(s, part))
            return false;
        qsizetype const length = part.size();
        if (i + 1 == count)
            return mbWholeTree || length == s.size();
        qsizetype const a = mtParts.at(i + 1).indexOf(moSeparator);
        qsizetype const j = s.indexOf(moSeparator, length);
        if (a < 0 || j < a)
            return false;
        s = s.mid(j - a);
    }
    return true;
}

bool FilterRules::Path::matches(QStringView directory, QStringView fileName) const
{
    if (mbUnexpandedMacro)
        return false;
    if ((!moFileName.hasPattern() || moFileName.matchFile(fileName)) && (!mbHasDirectory || matchDirectory(directory)))
        return true;
    return miItselfNameLength == fileName.size() && mpoItself->matches(directory, fileName);
}

// ---------------------------------------------------------------- DirEntry

bool FilterRules::DirEntry::hasSeparator() const
{
    return msDirectory.isEmpty() || msDirectory.contains(moSeparator);
}

bool FilterRules::DirEntry::endsWithSeparator() const
{
    return msDirectory.endsWith(moSeparator);
}

QString FilterRules::DirEntry::parent() const
{
    QString text = msDirectory;
    if (text.endsWith(moSeparator))
        text.chop(1);
    qsizetype const separator = text.lastIndexOf(moSeparator);
    return separator < 0 ? QString() : text.left(separator + 1);
}

QString FilterRules::DirEntry::lastComponent() const
{
    QString text = msDirectory;
    if (text.endsWith(moSeparator))
        text.chop(1);
    qsizetype const separator = text.lastIndexOf(moSeparator);
    return separator < 0 ? QString() : text.mid(separator + 1);
}

// ---------------------------------------------------------------- Rule

int FilterRules::Rule::firstOperation() const
{
    QList<Attribute> const& list = matAttributes[eAttrOperation];
    return list.isEmpty() ? eOpInvalid : static_cast<int>(list.first().muiNumber);
}

int FilterRules::Rule::firstAction() const
{
    QList<Attribute> const& list = matAttributes[eAttrAction];
    return list.isEmpty() ? eActionInvalid : static_cast<int>(list.first().muiNumber);
}

int FilterRules::Rule::firstCommsMode() const
{
    QList<Attribute> const& list = matAttributes[eAttrCommsMode];
    return list.isEmpty() ? eCommsJournaled : static_cast<int>(list.first().muiNumber);
}

QList<int> FilterRules::Rule::fsTypes() const
{
    QList<int> types;
    for (Attribute const& attribute : matAttributes[eAttrFsType]) {
        if (attribute.miType == Attribute::eValueNumber)
            types.append(static_cast<int>(attribute.muiNumber));
    }
    return types;
}

bool FilterRules::Rule::matchPath(QStringView directory, QStringView fileName) const
{
    return signedList(matAttributes[eAttrPath],
                      [&](Attribute const& a) { return a.moPath.matches(directory, fileName); });
}

bool FilterRules::Rule::matchFileName(QStringView fileName) const
{
    return signedList(matAttributes[eAttrFileName], [&](Attribute const& a) { return a.moName.matchFile(fileName); });
}

bool FilterRules::Rule::matchOwner(QString const& ownerSid) const
{
    // An owner that could not be had passes, as it does in the daemon.
    if (ownerSid.isEmpty())
        return true;
    return signedList(matAttributes[eAttrFileOwner], [&](Attribute const& a) { return a.msText == ownerSid; });
}

bool FilterRules::Rule::matchSize(quint64 size) const
{
    // Sizes in rules are whole MiB; a file counts by its whole MiB, rounded down.
    quint64 const mebibytes = size >> 20;
    return signedList(matAttributes[eAttrFileSize], [&](Attribute const& a) { return mebibytes <= a.muiNumber; });
}

bool FilterRules::Rule::matchFsType(int fsType) const
{
    return signedList(matAttributes[eAttrFsType],
                      [&](Attribute const& a) { return static_cast<int>(a.muiNumber) == fsType; });
}

bool FilterRules::Rule::matchModified(quint32 modified, quint64 nowSeconds) const
{
    quint64 const age = nowSeconds > modified ? nowSeconds - modified : 0;
    bool result = true;
    auto const decide = [&](FilterAttribute type, auto holds) {
        QList<Attribute> const& list = matAttributes[type];
        if (list.isEmpty())
            return;
        Attribute const& first = list.first();
        result = holds(first.muiNumber) ? first.mbInclude : !first.mbInclude;
    };
    decide(eAttrOlder, [&](quint32 v) { return modified <= v; });
    decide(eAttrNewer, [&](quint32 v) { return modified > v; });
    decide(eAttrWithout, [&](quint32 v) { return age >= v; });
    decide(eAttrWithin, [&](quint32 v) { return age < v; });
    return result;
}

bool FilterRules::Rule::matchDirectoryOnly(QStringView directory, bool defaultResult) const
{
    if (hasFileNames() || !hasPaths())
        return defaultResult;
    return signedList(matAttributes[eAttrPath], [&](Attribute const& a) {
        Path const& path = a.moPath;
        return !path.mbUnexpandedMacro && path.mbHasDirectory && !path.moFileName.hasPattern() &&
               path.matchDirectory(directory);
    });
}

void FilterRules::Rule::exchangeDirectoryHash() const
{
    QTRACE(eTraceApplication, TraceNormal, << "NOT_IMPLEMENTED");
}

int FilterRules::Rule::saveExchangeItem(QString const& /*item*/, int value) const
{
    return value;
}

// ---------------------------------------------------------------- FilterRules

FilterRules::FilterRules(QChar separator)
    : moSeparator(separator), miLineCount(0), miKeywordSet(0), miCurrent(0), mbHasCurrent(false), mbLoaded(false),
      mbIndexStale(true)
{
    Quarn::Platform::VolumeTable table;
    table.load();
    if (!table.isValid())
        QTRACE(eTraceApplication, TraceAlways, << "Volume table unusable:" << table.errorText());
    for (Quarn::Platform::VolumeTable::VolumeS const& volume : table.volumes()) {
        QString root = volume.msMountPoint;
        if (!root.endsWith(moSeparator))
            root += moSeparator;
        mtFixedDrives.append(root);
    }
}

FilterRules::FilterRules(QChar separator, QStringList const& mountPoints)
    : moSeparator(separator), miLineCount(0), miKeywordSet(0), miCurrent(0), mbHasCurrent(false), mbLoaded(false),
      mbIndexStale(true)
{
    for (QString root : mountPoints) {
        if (!root.endsWith(moSeparator))
            root += moSeparator;
        mtFixedDrives.append(root);
    }
}

FilterRules::CaseE FilterRules::caseOf(int type) const
{
    // Keyword sets: which text values keep their case and which are refused.
    switch (type) {
    case eAttrPath:
    case eAttrFileName:
        if (mbKeepNameCase && miKeywordSet >= 1 && miKeywordSet <= 3)
            return eCaseAsWritten;
        return miKeywordSet == 1 || miKeywordSet == 2 ? eCaseAsWritten : miKeywordSet == 3 ? eCaseLower : eCaseRefused;
    case eAttrProcess:
        return miKeywordSet == 1 ? eCaseAsWritten : miKeywordSet == 2 || miKeywordSet == 3 ? eCaseLower : eCaseRefused;
    case eAttrExUser:
        return miKeywordSet == 3 ? eCaseLower : eCaseRefused;
    case eAttrFileOwner:
        return miKeywordSet == 2 || miKeywordSet == 3 ? eCaseAsWritten : eCaseRefused;
    default:
        return eCaseRefused;
    }
}

bool FilterRules::casedValue(int type, QString const& value, QString& cased) const
{
    switch (caseOf(type)) {
    case eCaseAsWritten:
        cased = value;
        return true;
    case eCaseLower:
        cased = value.toLower();
        return true;
    case eCaseRefused:
        break;
    }
    QTRACE(eTraceApplication, TraceAlways, << "Invalid case type");
    return false;
}

bool FilterRules::buildPath(QString const& value, Path& path) const
{
    path = Path();
    path.moSeparator = moSeparator;
    if (value.startsWith(QLatin1String("$["))) {
        // Matches nothing: a macro the rules writer left unexpanded must
        // never stand for every path.
        QTRACE(eTraceApplication, TraceDebug, << "Unexpanded macro");
        path.mbUnexpandedMacro = true;
        path.mtParts.append(value);
        path.msText = value;
        return true;
    }
    // The daemon holds at most eight stars, one per component, none in the
    // last component.
    if (value.count(STAR) > MAXIMUM_PATH_STARS)
        return false;
    for (QStringView component : QStringView(value).split(moSeparator)) {
        if (component.count(STAR) > 1)
            return false;
    }
    qsizetype const last = value.lastIndexOf(moSeparator);
    if (last < 0) {
        if (value.contains(STAR))
            return false;
        path.msText = value;
        return path.moFileName.build(value);
    }
    path.mbHasDirectory = true;
    QString directory;
    if (last == value.size() - 1) {
        path.mbWholeTree = true;
        path.msText = value.chopped(1);
        directory = value;
        qsizetype const parentEnd = path.msText.lastIndexOf(moSeparator);
        if (!path.msText.isEmpty() && parentEnd >= 0 && !path.msText.mid(parentEnd + 1).contains(STAR)) {
            auto itself = std::make_shared<Path>();
            if (!buildPath(path.msText, *itself))
                return false;
            path.miItselfNameLength = itself->moFileName.text().size();
            path.mpoItself = std::move(itself);
        }
    } else {
        QString const name = value.mid(last + 1);
        if (name.contains(STAR))
            return false;
        directory = value.left(last + 1);
        QString const anyBelow = QString(moSeparator) + STAR + moSeparator;
        if (directory.endsWith(anyBelow)) {
            path.mbWholeTree = true;
            directory.chop(2);
        }
        path.msText = value;
        if (!path.moFileName.build(name))
            return false;
    }
    path.mtParts = directory.split(STAR, Qt::SkipEmptyParts);
    path.mtComponents = directory.split(moSeparator, Qt::SkipEmptyParts);
    for (QString const& part : path.mtParts) {
        if (!part.contains(moSeparator))
            return false;
    }
    return true;
}

bool FilterRules::load(QSet<int> const& ruleIds, QSet<int> const& operations, QSet<int> const& actions,
                       QString const& fileName, int keywordSet)
{
    mbLoaded = false;
    miKeywordSet = keywordSet;
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        QTRACE(eTraceApplication, TraceAlways, << "Failed to open rules file" << fileName);
        return false;
    }
    QByteArray const text = file.read(MAXIMUM_FILE_BYTES + 1);
    if (text.size() > MAXIMUM_FILE_BYTES) {
        QTRACE(eTraceApplication, TraceAlways, << "Rules file exceeds 128 Kbyte limit" << fileName);
        return false;
    }

    // Lines end at a line feed, a carriage return or both, as the daemon
    // splits them. The first line belongs to the rules writer.
    qsizetype position = 0;
    bool first = true;
    while (position < text.size()) {
        qsizetype end = position;
        while (end < text.size() && text.at(end) != '\n' && text.at(end) != '\r')
            ++end;
        QByteArray const bytes = text.mid(position, end - position);
        position = end;
        if (position < text.size()) {
            bool const crlf = text.at(position) == '\r' && position + 1 < text.size() && text.at(position + 1) == '\n';
            position += crlf ? 2 : 1;
        }
        if (first) {
            first = false;
            continue;
        }
        QStringDecoder decoder(QStringDecoder::Utf8);
        QString const line = decoder(bytes);
        bool const comment = bytes.isEmpty() || bytes.at(0) == '#';
        if ((decoder.hasError() && !comment) || !processLine(line)) {
            QTRACE(eTraceApplication, TraceAlways, << "Failed to process line in rules file" << fileName << miLineCount);
            return false;
        }
    }
    mbLoaded = true;
    QTRACE(eTraceApplication, TraceVerbose, << "Failed to read rules file, line NULL");

    for (auto it = mtRules.begin(); it != mtRules.end();) {
        Rule const& rule = it.value();
        int const number = it.key();
        QTRACE(eTraceApplication, TraceDebug,
               << "Got rule" << number << "operation" << rule.firstOperation() << "action" << rule.firstAction());
        if (number == 0) {
            QTRACE(eTraceApplication, TraceDebug, << "Always include rule zero");
            ++it;
            continue;
        }
        char const* drop = nullptr;
        if (!ruleIds.isEmpty() && !ruleIds.contains(number))
            drop = "Not a desired rule id";
        else if (!operations.isEmpty() && !operations.contains(rule.firstOperation()))
            drop = "Not a desired operation";
        else if (!actions.isEmpty() && !actions.contains(rule.firstAction()))
            drop = "Not a desired action";
        if (drop != nullptr) {
            QTRACE(eTraceApplication, TraceDebug, << drop << number);
            it = mtRules.erase(it);
        } else {
            ++it;
        }
    }
    mbIndexStale = true;
    refreshIndex();
    if (mtRules.isEmpty()) {
        QTRACE(eTraceApplication, TraceAlways, << "No rules" << fileName);
        mbLoaded = false;
    }
    return mbLoaded;
}

bool FilterRules::processLine(QString const& line)
{
    ++miLineCount;
    if (line.isEmpty() || line.at(0) == QLatin1Char('\n') || line.at(0) == QLatin1Char('\r') ||
        line.at(0) == QLatin1Char('#'))
        return true;
    if (line.contains(QChar(0))) {
        QTRACE(eTraceApplication, TraceAlways, << "NUL byte on line" << miLineCount);
        return false;
    }
    if (line.at(0) == QLatin1Char('$')) {
        // A version line: the daemon's concern.
        QTRACE(eTraceApplication, TraceVerbose, << "Version line" << miLineCount);
        return true;
    }
    if (line.at(0) == QLatin1Char('[')) {
        quint32 number = 0;
        if (line.size() < 2 || !line.endsWith(QLatin1Char(']')) ||
            !readNumber(QStringView(line).mid(1, line.size() - 2), number) ||
            number > static_cast<quint32>(std::numeric_limits<int>::max())) {
            QTRACE(eTraceApplication, TraceAlways, << "Bad rule header on line" << miLineCount);
            return false;
        }
        miCurrent = static_cast<int>(number);
        mtRules[miCurrent] = Rule();
        mbIndexStale = true;
        mbHasCurrent = true;
        return true;
    }
    qsizetype const equals = line.indexOf(QLatin1Char('='));
    if (equals < 0) {
        QTRACE(eTraceApplication, TraceAlways, << "No '=' on line" << miLineCount);
        return false;
    }
    bool include = true;
    qsizetype keyStart = 0;
    if (line.at(0) == QLatin1Char('+') || line.at(0) == QLatin1Char('-')) {
        include = line.at(0) == QLatin1Char('+');
        keyStart = 1;
    }
    if (!addAttributeToRule(line.mid(keyStart, equals - keyStart), line.mid(equals + 1), include)) {
        QTRACE(eTraceApplication, TraceAlways, << "Error on line" << miLineCount);
        return false;
    }
    return true;
}

bool FilterRules::addAttributeToRule(QString const& key, QString const& value, bool include)
{
    if (!mbHasCurrent)
        return true;
    if (value.contains(QChar(0)))
        return false;
    Key const* found = nullptr;
    for (Key const& candidate : KEYS) {
        if (key == QLatin1String(candidate.mszName)) {
            found = &candidate;
            break;
        }
    }
    if (found == nullptr) {
        QTRACE(eTraceApplication, TraceAlways, << "Unknown key, length" << static_cast<int>(key.size()));
        return false;
    }
    QList<Attribute>& list = mtRules[miCurrent].matAttributes[found->meType];
    mbIndexStale = true;
    Attribute attribute;
    attribute.mbInclude = include;
    switch (found->meForm) {
    case eFormKeyword:
        for (Keyword const* keyword = found->mpoKeywords; keyword->miValue != -1; ++keyword) {
            if (value == QLatin1String(keyword->mszName)) {
                attribute.miType = Attribute::eValueNumber;
                attribute.muiNumber = static_cast<quint32>(keyword->miValue);
                list.append(attribute);
                return true;
            }
        }
        return false;
    case eFormNumber:
        if (!readNumber(value, attribute.muiNumber))
            return false;
        attribute.miType = Attribute::eValueNumber;
        list.append(attribute);
        return true;
    case eFormText: {
        if (!casedValue(found->meType, value, attribute.msText))
            return false;
        // The daemon reads a process as a name pattern.
        if (found->meType == eAttrProcess && !FileNamePattern::starsPlaceable(attribute.msText))
            return false;
        if (found->meType == eAttrFileOwner)
            attribute.msText = ownerText(attribute.msText);
        attribute.miType = Attribute::eValueText;
        list.append(attribute);
        return true;
    }
    case eFormPath: {
        if (caseOf(found->meType) == eCaseRefused) {
            QTRACE(eTraceApplication, TraceAlways, << "Invalid case type");
            return false;
        }
        // "*/" stands for the same path under every volume's mount point.
        QStringList values;
        if (value.startsWith(QString(STAR) + moSeparator)) {
            for (QString const& root : mtFixedDrives)
                values.append(root + value.mid(2));
        } else {
            values.append(value);
        }
        for (QString const& each : values) {
            QString cased;
            if (!casedValue(found->meType, each, cased))
                return false;
            Attribute path = attribute;
            path.miType = Attribute::eValuePath;
            if (!buildPath(cased, path.moPath)) {
                QTRACE(eTraceApplication, TraceAlways, << "Invalid directory path" << cased);
                return false;
            }
            list.append(path);
        }
        return true;
    }
    case eFormFileName: {
        QString cased;
        if (!casedValue(found->meType, value, cased) || cased.contains(moSeparator))
            return false;
        if (!attribute.moName.build(cased))
            return false;
        attribute.miType = Attribute::eValueFileName;
        list.append(attribute);
        return true;
    }
    case eFormBytes: {
        bool const built = value.startsWith(QLatin1String("S-")) ? sidBytes(value, attribute.mqBytes)
                                                                  : packedBytes(value, attribute.mqBytes);
        if (!built) {
            QTRACE(eTraceApplication, TraceAlways, << "Invalid SID");
            return false;
        }
        attribute.miType = Attribute::eValueBytes;
        list.append(attribute);
        return true;
    }
    case eFormNone:
        break;
    }
    return false;
}

// ---------------------------------------------------------------- matching

void FilterRules::refreshIndex() const
{
    if (!mbIndexStale)
        return;
    mtIndex.clear();
    mtIndex.reserve(static_cast<size_t>(mtRules.size()));
    for (auto it = mtRules.constBegin(); it != mtRules.constEnd(); ++it) {
        unsigned lists = 0;
        for (int type = 0; type < eAttrEndList; ++type) {
            if (!it.value().matAttributes[type].isEmpty())
                lists |= 1u << type;
        }
        mtIndex.push_back(IndexEntryS{it.key(), it.value().firstOperation(), lists, &it.value()});
    }
    mbIndexStale = false;
}

bool FilterRules::matchingRules(QList<RuleMatch>& matches, int operation, QString const& directory,
                                QString const& fileName, int fsType, QString const& ownerSid, quint32 modified,
                                quint64 size) const
{
    constexpr unsigned TIMES = 1u << eAttrOlder | 1u << eAttrNewer | 1u << eAttrWithout | 1u << eAttrWithin;
    refreshIndex();
    quint64 now = 0;
    bool haveNow = false;
    // An empty list passes its test: only the lists a rule holds are tested.
    for (IndexEntryS const& entry : mtIndex) {
        unsigned const lists = entry.muiLists;
        Rule const& rule = *entry.mpoRule;
        if (entry.miRuleId == 0) {
            if ((lists & 1u << eAttrPath) && !rule.matchPath(directory, fileName)) {
                QTRACE(eTraceApplication, TraceDebug, << "Been told to exclude this path");
                matches.clear();
                return false;
            }
            continue;
        }
        if (operation != entry.miOperation)
            continue;
        if (((lists & 1u << eAttrFsType) && !rule.matchFsType(fsType)) ||
            ((lists & 1u << eAttrFileName) && !rule.matchFileName(fileName)) ||
            ((lists & 1u << eAttrPath) && !rule.matchPath(directory, fileName)) ||
            ((lists & 1u << eAttrFileOwner) && !rule.matchOwner(ownerSid)))
            continue;
        if (lists & TIMES) {
            if (!haveNow) {
                now = Quarn::Context::systemTime() / 1000;
                haveNow = true;
            }
            if (!rule.matchModified(modified, now))
                continue;
        }
        if ((lists & 1u << eAttrFileSize) && !rule.matchSize(size))
            continue;
        QTRACE(eTraceApplication, TraceDebug, << "Rule" << entry.miRuleId << "matches");
        matches.append(RuleMatch{entry.miRuleId, rule.firstAction(), entry.miOperation, rule.firstCommsMode()});
    }
    return !matches.isEmpty();
}

bool FilterRules::excludeDirectory(QString const& directory, QString const& fileName) const
{
    auto const zero = mtRules.constFind(0);
    if (zero == mtRules.constEnd())
        return false;
    return !zero.value().matchPath(directory, fileName);
}

int FilterRules::saveDirectory(QString const& directory, int operation, int fsType) const
{
    for (auto it = mtRules.constBegin(); it != mtRules.constEnd(); ++it) {
        Rule const& rule = it.value();
        if (it.key() == 0) {
            if (!rule.matchDirectoryOnly(directory, true))
                return 3;
        } else if (rule.isOperation(operation) && rule.matchFsType(fsType) && rule.matchDirectoryOnly(directory, false)) {
            return 1;
        }
    }
    return 0;
}

QList<FilterRules::DirEntry>& FilterRules::directories(QList<DirEntry>& entries) const
{
    entries.clear();
    if (!mbLoaded)
        return entries;
    QMap<QString, bool> table;
    for (auto it = mtRules.constBegin(); it != mtRules.constEnd(); ++it) {
        if (it.key() == 0)
            continue;
        QTRACE(eTraceApplication, TraceDebug, << "Got rule" << it.key());
        bool named = false;
        bool otherPaths = false;
        bool macros = false;
        for (Attribute const& attribute : it.value().matAttributes[eAttrPath]) {
            Path const& path = attribute.moPath;
            if (!attribute.mbInclude)
                continue;
            if (path.mbUnexpandedMacro) {
                macros = true;
                continue;
            }
            if (!path.mbHasDirectory || path.mtParts.isEmpty()) {
                otherPaths = true;
                continue;
            }
            named = true;
            QString const& first = path.mtParts.first();
            QString const prefix = first.left(first.lastIndexOf(moSeparator) + 1);
            bool const wholeTree = path.mbWholeTree || path.mtParts.size() > 1;
            table[prefix] = table.value(prefix, false) || wholeTree;
        }
        // A rule that names only unexpanded macros matches nothing.
        if (!named && !(macros && !otherPaths))
            table[QString()] = true;
    }
    for (auto it = table.constBegin(); it != table.constEnd(); ++it)
        entries.append(DirEntry{moSeparator, it.key(), it.value()});
    return entries;
}

QStringList FilterRules::fileNames() const
{
    QStringList names;
    if (!mbLoaded)
        return names;
    QSet<QString> seen;
    auto const add = [&](FileNamePattern const& pattern) {
        if (pattern.hasPattern() && !seen.contains(pattern.text())) {
            seen.insert(pattern.text());
            names.append(pattern.text());
        }
    };
    for (auto it = mtRules.constBegin(); it != mtRules.constEnd(); ++it) {
        if (it.key() == 0)
            continue;
        for (Attribute const& attribute : it.value().matAttributes[eAttrPath]) {
            if (attribute.mbInclude && !attribute.moPath.mbHasDirectory && !attribute.moPath.mbUnexpandedMacro)
                add(attribute.moPath.moFileName);
        }
        for (Attribute const& attribute : it.value().matAttributes[eAttrFileName]) {
            if (attribute.mbInclude)
                add(attribute.moName);
        }
    }
    return names;
}

QSet<int> FilterRules::ruleIds() const
{
    QSet<int> ids;
    if (!mbLoaded)
        return ids;
    for (auto it = mtRules.constBegin(); it != mtRules.constEnd(); ++it) {
        if (it.key() != 0) {
            QTRACE(eTraceApplication, TraceDebug, << "Got rule" << it.key());
            ids.insert(it.key());
        }
    }
    return ids;
}

bool FilterRules::userList(QList<Attribute>& users) const
{
    QTRACE(eTraceApplication, TraceDebug, << "FilterRules::userList");
    if (!mbLoaded)
        return true;
    for (auto it = mtRules.constBegin(); it != mtRules.constEnd(); ++it) {
        if (it.key() == 0)
            continue;
        QList<Attribute> const& list = it.value().matAttributes[eAttrExUser];
        if (list.isEmpty()) {
            QTRACE(eTraceApplication, TraceDebug, << "no items in value list" << it.key());
            continue;
        }
        for (Attribute const& attribute : list) {
            if (!attribute.mbInclude) {
                QTRACE(eTraceApplication, TraceDebug, << "rule did not include" << it.key());
                continue;
            }
            users.append(attribute);
            QTRACE(eTraceApplication, TraceDebug,
                   << "added user:" << attribute.msText << ";total:" << static_cast<int>(users.size()));
        }
    }
    return true;
}

int FilterRules::saveExchangeItem(QString const& /*item*/, int operation) const
{
    if (mtRules.isEmpty()) {
        QTRACE(eTraceApplication, TraceDebug, << "no rules in rule hash");
        return 4;
    }
    for (auto it = mtRules.constBegin(); it != mtRules.constEnd(); ++it) {
        if (it.key() == 0) {
            QTRACE(eTraceApplication, TraceDebug, << "rule id is null");
            continue;
        }
        if (it.value().isOperation(operation))
            return it.value().isAction(eActionBlockOperation) ? 5 : 4;
    }
    return 0;
}

int FilterRules::itemTypeToOperation(int contentClass)
{
    switch (contentClass) {
    case eContentClassItem:
    case eContentClassMessage:
        return eOpMail;
    case eContentClassPerson:
        return eOpContacts;
    case eContentClassAppointment:
    case eContentClassActivity:
        return eOpCalendar;
    case eContentClassNote:
        return eOpNotes;
    case eContentClassTask:
        return eOpTasks;
    case eContentClassFolder:
        QTRACE(eTraceApplication, TraceDebug, << "folder item, no valid operation");
        return eOpInvalid;
    case eContentClassStoreEvent:
        QTRACE(eTraceApplication, TraceDebug, << "store event item, no valid operation");
        return eOpInvalid;
    default:
        return eOpInvalid;
    }
}
