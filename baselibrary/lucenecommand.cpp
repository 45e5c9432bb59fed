// Field options and commands of the search-server connection.
#include "baselibrary/lucenecomm.h"

#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"

#include <climits>

namespace Quarn {

namespace {

// Characters a clause list starts with room for: a catalogue record's fields.
qsizetype const CLAUSE_LIST_RESERVE = 1024;

// Entry names shared by toXml and fromXml. A renamed key makes fromXml log and skip entries stored
// under the old name, leaving that part of the command at its default.
QString const KEY_CLAUSE_LIST = QStringLiteral("CommandClauseList");
QString const KEY_RETURN_OPTIONS = QStringLiteral("ReturnOptions");
QString const KEY_RESULTS_PER_PAGE = QStringLiteral("ResultsPerPage");
QString const KEY_MAXIMUM_RESULTS = QStringLiteral("MaximumResults");
QString const KEY_RETURN_FIELD = QStringLiteral("ReturnFieldList");

// Plain range tests rather than QChar::isLetter, which also accepts letters outside ASCII.
// validOptions, validClauseList and returnOptions rely on this narrow set.
bool isAsciiLetter(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

bool isAsciiDigit(QChar c) { return c >= u'0' && c <= u'9'; }

// The number in the digits right behind position `at`; 0 without digits or
// when it does not fit.
unsigned int numberBehind(QString const& text, qsizetype at)
{
    // For "V12A3" with `at` on the 1, the scan stops at the A and the result is 12. The bound is
    // tested before text[end], so digits at the very end of the text are fine.
    qsizetype end = at;
    while (end < text.size() && isAsciiDigit(text[end]))
        ++end;
    if (end == at)
        return 0;
    // toUInt clears ok when the digits exceed 32 bits, so an oversized number ends up as 0, just
    // like a missing one. The callers treat 0 as out of range and fall back to their default.
    bool ok = false;
    unsigned int const n = text.mid(at, end - at).toUInt(&ok);
    return ok ? n : 0;
}

// Low 32 bits read as signed.
int low32(unsigned long long value) { return static_cast<int>(static_cast<unsigned int>(value)); }

int toSeconds(QDateTime const& date)
{
    // An invalid date has no seconds. The -1 becomes fourteen zeros in padDate, but a numeric date
    // field gets the text -1.
    if (!date.isValid())
        return -1;
    return static_cast<int>(static_cast<unsigned int>(static_cast<unsigned long long>(date.toSecsSinceEpoch())));
}

// Reads the quoted text starting at s[i] == '"'; on success i stands behind
// the closing quote. Only \\ and \" may follow a backslash.
bool skipQuoted(QString const& s, qsizetype& i)
{
    qsizetype const n = s.size();
    ++i;
    while (i < n) {
        QChar const c = s[i];
        // An escape is stepped over as a pair, so the quote in \" does not end the text. The bound
        // is tested first because a backslash may be the last character.
        if (c == u'\\') {
            if (i + 1 >= n || (s[i + 1] != u'\\' && s[i + 1] != u'"'))
                return false;
            i += 2;
        } else if (c == u'"') {
            ++i;
            return true;
        } else {
            ++i;
        }
    }
    // The text ended before a closing quote. The position in i is of no use after a failure;
    // validClauseList gives up at once.
    return false;
}

} // namespace

// ---------------------------------------------------------------- Options

LuceneComm::Options::Options()
    : meAnalyzer(eAnalyzerNone), meValue(eValueString), mbBinary(false), mbNumeric(false), mbStored(true)
{
}

// Scans the text letter by letter: "V2A3N" gives value 2, analyzer 3 and numeric, and stays stored
// because there is no U. Digits and unknown letters, lower case included, are passed over. The
// text itself is kept in msOptions, since FieldOptions::command sends it on unchanged.
LuceneComm::Options::Options(QString const& options)
    : msOptions(options), meAnalyzer(eAnalyzerNone), meValue(eValueString), mbBinary(false), mbNumeric(false),
      mbStored(true)
{
    bool valueSeen = false;
    bool analyzerSeen = false;
    for (qsizetype i = 0; i < options.size(); ++i) {
        QChar const c = options[i];
        // Only the first V counts, and the same holds for A below: "V2V3" gives value 2. The flag
        // is set even when the number is bad, so a later V cannot repair it.
        if (c == u'V' && !valueSeen) {
            valueSeen = true;
            unsigned int const n = numberBehind(options, i + 1);
            // The range test comes before the cast so that meValue never holds a number without an
            // enumerator meant for it here. "V9" or a bare "V" gives a string field.
            meValue = (n >= 1 && n <= 5) ? static_cast<Value>(n) : eValueString;
        } else if (c == u'A' && !analyzerSeen) {
            analyzerSeen = true;
            unsigned int const n = numberBehind(options, i + 1);
            meAnalyzer = (n >= 1 && n <= 8) ? static_cast<Analyzer>(n) : eAnalyzerNone;
        } else if (c == u'B') {
            mbBinary = true;
        } else if (c == u'N') {
            mbNumeric = true;
        } else if (c == u'U') {
            mbStored = false;
        }
    }
}

// ---------------------------------------------------------------- FieldOptions

LuceneComm::FieldOptions::FieldOptions() {}

// The default options are the Options base of this object, so options() can hand them out for
// fields that have no entry of their own.
LuceneComm::FieldOptions::FieldOptions(QString const& defaultOptions) : Options(defaultOptions) {}

void LuceneComm::FieldOptions::add(QString const& field, QString const& options)
{
    mtFields.insert(field, Options(options));
}

void LuceneComm::FieldOptions::addTag(QString const& tag, QString const& options)
{
    // The tag "User" is stored under the field name "LogTagUser", so a lookup has to use the
    // prefixed name.
    add(QStringLiteral("LogTag") + tag, options);
}

LuceneComm::Options LuceneComm::FieldOptions::options(QString const& field) const
{
    auto const it = mtFields.constFind(field);
    // An unknown field gets the default: *this is cut down to its Options base on return. Callers
    // therefore cannot tell a missing field from one that was added with the default options.
    if (it == mtFields.constEnd())
        return *this;
    return it.value();
}

// Describes the field set as a command: first a De clause with the default options, then one Fd
// clause per field with its option text as the value. In a command whose own options leave the
// fields as strings, a field "size" with "V2" becomes ,Fd("size","V2").
void LuceneComm::FieldOptions::command(Command& command) const
{
    // Drops clauses and return settings from earlier use. The command keeps its own field options,
    // and addField still consults them for the entries written below.
    command.clear();
    command.addDefault(Options::options());
    for (auto it = mtFields.constBegin(); it != mtFields.constEnd(); ++it)
        command.addField(it.key(), it.value().options(), QString());
}

void LuceneComm::FieldOptions::display() const
{
    QTRACE(eTraceLucene, TraceDebug, << "Begin FieldOptions");
    QTRACE(eTraceLucene, TraceDebug, << "Default" << Options::options());
    for (auto it = mtFields.constBegin(); it != mtFields.constEnd(); ++it)
        QTRACE(eTraceLucene, TraceDebug, << it.key() << it.value().options());
    QTRACE(eTraceLucene, TraceDebug, << "End FieldOptions");
}

// ---------------------------------------------------------------- Command

LuceneComm::Command::Command() : muiResultsPerPage(0), muiMaximumResults(0) {}

// Takes a copy, so later changes to the caller's FieldOptions have no effect on this command. Pass
// them again through fieldOptions() if they change.
LuceneComm::Command::Command(FieldOptions const& fieldOptions)
    : moFieldOptions(fieldOptions), muiResultsPerPage(0), muiMaximumResults(0)
{
}

// Affects only clauses added from now on. Text already in msClauseList was formatted under the
// previous options and stays as it is.
void LuceneComm::Command::fieldOptions(FieldOptions const& fieldOptions) { moFieldOptions = fieldOptions; }

LuceneComm::Options LuceneComm::Command::options(QString const& field) const { return moFieldOptions.options(field); }

// Resets everything that toString and toXml put out. moFieldOptions is left alone, so a command
// can be reused for the same set of fields.
void LuceneComm::Command::clear()
{
    msClauseList.clear();
    msReturnOptions.clear();
    mqReturnClauseList.clear();
    msReturnClause.clear();
    muiResultsPerPage = 0;
    muiMaximumResults = 0;
}

// The return clause is kept apart and joined on here, so it comes last however the calls were
// mixed. It is empty until one of the return setters has run.
QString LuceneComm::Command::toString() const { return msClauseList + msReturnClause; }

QString LuceneComm::Command::padBoolean(bool value) { return value ? QStringLiteral("1") : QStringLiteral("0"); }

QString LuceneComm::Command::padEnum(unsigned int value)
{
    // The remainder keeps the text at two digits: 7 becomes 07 and 107 becomes 07 as well.
    return QString::number(value % 100u).rightJustified(2, u'0');
}

// Ten digits are enough for 2147483647. From 0 upwards the equal width makes text order match
// number order: 0000000009 sorts before 0000000010, while plain "9" would sort after "10".
QString LuceneComm::Command::padInt32(int value) { return QString::number(value).rightJustified(10, u'0'); }

QString LuceneComm::Command::padDate(int seconds)
{
    // Anything below 1 becomes fourteen zeros, so no minus sign gets into a padded date. 86400
    // becomes 00000000086400.
    return QString::number(seconds < 1 ? 0 : seconds).rightJustified(14, u'0');
}

// Twenty places hold the longest value, -9223372036854775808 with its sign. rightJustified only
// fills up and does not cut, so no digit is lost.
QString LuceneComm::Command::padInt64(long long value) { return QString::number(value).rightJustified(20, u'0'); }

// Puts a backslash before each backslash and quote, the two escapes that skipQuoted accepts.
// Without it, a quote inside a name or value would end the text early and the rest would be read
// as clause syntax.
QString LuceneComm::Command::escape(QString const& text)
{
    // The usual case has nothing to escape and returns the text without building a new string.
    if (!text.contains(u'\\') && !text.contains(u'"'))
        return text;
    QString out;
    out.reserve(text.size() + 8);
    for (QChar const c : text) {
        if (c == u'\\' || c == u'"')
            out += u'\\';
        out += c;
    }
    return out;
}

// Options stand unquoted in a clause, so a comma, quote or bracket in them would change its
// structure. Letters and digits cannot do that. An empty text passes and means no options.
bool LuceneComm::Command::validOptions(QString const& options)
{
    for (QChar const c : options) {
        if (!isAsciiLetter(c) && !isAsciiDigit(c))
            return false;
    }
    return true;
}

// Walks the text once and accepts it only if it is a plain run of known clauses, such as
// ,De("V1"),Fd(A2,"title","x"),Expr(E). Argument counts and quoting are checked, field names and
// values are not. An empty list is valid.
bool LuceneComm::Command::validClauseList(QString const& s)
{
    qsizetype const n = s.size();
    qsizetype i = 0;
    while (i < n) {
        // Every clause brings its own leading comma, which is why the add methods can append
        // without looking at what stands before, and why valid lists can be joined directly.
        if (s[i] != u',')
            return false;
        ++i;
        qsizetype const nameStart = i;
        while (i < n && isAsciiLetter(s[i]))
            ++i;
        QString const name = s.mid(nameStart, i - nameStart);
        if (i >= n || s[i] != u'(')
            return false;
        ++i;
        if (name == QLatin1String("Expr")) {
            // Expr takes exactly one unquoted letter. Testing i + 1 against the length covers both
            // reads, s[i] and s[i + 1].
            if (i + 1 >= n || s[i + 1] != u')')
                return false;
            QChar const kind = s[i];
            if (kind != u'M' && kind != u'S' && kind != u'N' && kind != u'E')
                return false;
            i += 2;
            continue;
        }
        // Limits for the number of quoted arguments. Unquoted options are not counted, and De does
        // not take them.
        int minimum = 0;
        int maximum = 0;
        bool optionsAllowed = true;
        if (name == QLatin1String("De")) {
            minimum = maximum = 1;
            optionsAllowed = false;
        } else if (name == QLatin1String("Fd")) {
            // The value is optional because appendField leaves it out when it is empty:
            // ,Fd("title") is complete.
            minimum = 1;
            maximum = 2;
        } else if (name == QLatin1String("Fi")) {
            // Name, low and high must all be there. appendRange writes both bounds even when they
            // are empty.
            minimum = maximum = 3;
        } else if (name == QLatin1String("So")) {
            minimum = maximum = 1;
        } else {
            return false;
        }
        int quoted = 0;
        bool first = true;
        // Reads one argument per round. A comma leads to another round, a closing bracket ends the
        // clause, and anything else refuses the whole text.
        for (;;) {
            if (i >= n)
                return false;
            if (s[i] == u'"') {
                if (!skipQuoted(s, i))
                    return false;
                ++quoted;
            } else if (first && optionsAllowed) {
                // An unquoted run is allowed only as the first argument and must be followed by a
                // comma. This refuses ,Fd() because the run is empty, and ,Fd(A2) because no name
                // follows.
                qsizetype const start = i;
                while (i < n && (isAsciiLetter(s[i]) || isAsciiDigit(s[i])))
                    ++i;
                if (i == start || i >= n || s[i] != u',')
                    return false;
            } else {
                return false;
            }
            first = false;
            if (i >= n)
                return false;
            if (s[i] == u',') {
                ++i;
                // After the comma, another argument must follow. In ,Fd("a",) the next round meets
                // the bracket where it needs a quote and refuses the text.
                continue;
            }
            if (s[i] != u')')
                return false;
            ++i;
            break;
        }
        // Example: ,Fi("year","1") has two quoted arguments where Fi needs three, so it is
        // refused.
        if (quoted < minimum || quoted > maximum)
            return false;
    }
    return true;
}

// The add methods call this before touching msClauseList, so a refused option text leaves the
// command unchanged.
bool LuceneComm::Command::checkOptions(QString const& options) const
{
    if (validOptions(options))
        return true;
    QTRACE(eTraceLucene, TraceAlways, << "Invalid clause options" << options);
    return false;
}

void LuceneComm::Command::appendField(QString const& name, QString const& value, QString const& options)
{
    // A record's fields are appended one by one: room for most at once.
    if (msClauseList.isEmpty())
        msClauseList.reserve(CLAUSE_LIST_RESERVE);
    msClauseList += QLatin1String(",Fd(");
    // The options go first and unquoted, the form validClauseList expects. Callers have already
    // checked them, so they are not escaped.
    if (!options.isEmpty()) {
        msClauseList += options;
        msClauseList += u',';
    }
    msClauseList += u'"';
    msClauseList += escape(name);
    msClauseList += u'"';
    // An empty value is left out entirely: the clause is then ,Fd("title") and not
    // ,Fd("title","").
    if (!value.isEmpty()) {
        msClauseList += QLatin1String(",\"");
        msClauseList += escape(value);
        msClauseList += u'"';
    }
    msClauseList += u')';
}

void LuceneComm::Command::appendRange(QString const& name, QString const& low, QString const& high,
                                      QString const& options)
{
    // Example: name "year" with bounds 1 and 5 and no options gives ,Fi("year","1","5"). The
    // bounds must already be in the form of the field, as nothing is padded here.
    msClauseList += QLatin1String(",Fi(");
    if (!options.isEmpty())
        msClauseList += options + u',';
    msClauseList += u'"' + escape(name) + QLatin1String("\",\"") + escape(low) + QLatin1String("\",\"") +
                    escape(high) + u'"' + u')';
}

bool LuceneComm::Command::addDefault(QString const& text)
{
    msClauseList += QLatin1String(",De(\"") + escape(text) + QLatin1String("\")");
    return true;
}

// Writes the value as given. Unlike addField, it does not look at the field options, so the caller
// is responsible for padding and number format. copyRange does the same for ranges.
bool LuceneComm::Command::copyField(QString const& name, QString const& value, QString const& options)
{
    if (!checkOptions(options))
        return false;
    appendField(name, value, options);
    return true;
}

bool LuceneComm::Command::copyRange(QString const& name, QString const& low, QString const& high,
                                    QString const& options)
{
    if (!checkOptions(options))
        return false;
    appendRange(name, low, high, options);
    return true;
}

// The field's entry in moFieldOptions decides how the value is written, while the options argument
// is only copied into the clause. Numeric fields keep plain digits, others get padded text. An
// empty value is fine for a string field but fails the number conversion for the other kinds.
bool LuceneComm::Command::addField(QString const& name, QString const& value, QString const& options)
{
    if (!checkOptions(options))
        return false;
    Options const field = moFieldOptions.options(name);
    Value const kind = field.value();
    QString text;
    bool ok = false;
    if (field.numeric()) {
        if (kind == eValueString) {
            QTRACE(eTraceLucene, TraceDebug, << "Cannot add text to a numeric field" << name);
            return false;
        }
        // The conversion is only a test of form and range: 4294967296 passes for a 64-bit field
        // and fails for the others. The text itself is then written as the caller gave it.
        if (kind == eValueInt64)
            value.toLongLong(&ok);
        else
            value.toInt(&ok);
        if (!ok) {
            QTRACE(eTraceLucene, TraceDebug, << "Value is not a number" << name << value);
            return false;
        }
        text = value;
    } else if (kind == eValueString) {
        text = value;
    } else if (kind == eValueInt64) {
        long long const n = value.toLongLong(&ok);
        if (!ok) {
            QTRACE(eTraceLucene, TraceDebug, << "Value is not a number" << name << value);
            return false;
        }
        text = padInt64(n);
    } else {
        int const n = value.toInt(&ok);
        if (!ok) {
            QTRACE(eTraceLucene, TraceDebug, << "Value is not a number" << name << value);
            return false;
        }
        // Strings and 64-bit values are dealt with above, so the default case is left for
        // booleans, where any number other than 0 becomes 1.
        switch (kind) {
        case eValueInt32:
            text = padInt32(n);
            break;
        case eValueDate:
            text = padDate(n);
            break;
        case eValueEnum:
            text = padEnum(static_cast<unsigned int>(n));
            break;
        default:
            text = padBoolean(n != 0);
            break;
        }
    }
    appendField(name, text, options);
    return true;
}

// Needed for literals: without this overload, a char pointer would convert to bool in preference
// to QString and the field would get 1.
bool LuceneComm::Command::addField(QString const& name, char const* value, QString const& options)
{
    return addField(name, QString::fromUtf8(value), options);
}

bool LuceneComm::Command::addField(QString const& name, unsigned int value, QString const& options)
{
    if (!checkOptions(options))
        return false;
    Options const field = moFieldOptions.options(name);
    Value const kind = field.value();
    // A number is refused for a string field, numeric or not, since there is no padding rule for
    // it. A caller who wants it stored as text has to pass a string.
    if (kind == eValueString) {
        QTRACE(eTraceLucene, TraceAlways, << "Cannot add a number to string field" << name);
        return false;
    }
    QString text;
    if (field.numeric()) {
        // Numeric enums are cut to two digits like padded ones but without the leading zero: 7
        // stays 7, where padEnum gives 07.
        if (kind == eValueEnum)
            text = QString::number(value % 100u);
        else if (kind == eValueBoolean)
            text = padBoolean(value != 0);
        else
            text = QString::number(value);
    } else {
        switch (kind) {
        case eValueInt32:
            text = padInt32(static_cast<int>(value));
            break;
        case eValueInt64:
            // Widened without a sign: 4294967295 becomes 00000000004294967295.
            text = padInt64(value);
            break;
        case eValueDate:
            text = padDate(static_cast<int>(value));
            break;
        case eValueEnum:
            text = padEnum(value);
            break;
        default:
            text = padBoolean(value != 0);
            break;
        }
    }
    appendField(name, text, options);
    return true;
}

bool LuceneComm::Command::addField(QString const& name, unsigned long long value, QString const& options)
{
    if (!checkOptions(options))
        return false;
    Options const field = moFieldOptions.options(name);
    Value const kind = field.value();
    if (kind == eValueString) {
        QTRACE(eTraceLucene, TraceAlways, << "Cannot add a number to string field" << name);
        return false;
    }
    QString text;
    if (field.numeric()) {
        switch (kind) {
        case eValueInt64:
            // Read as signed, so a negative number that was passed in as unsigned long long gets
            // its minus sign back.
            text = QString::number(static_cast<long long>(value));
            break;
        case eValueEnum:
            text = QString::number(value % 100u);
            break;
        case eValueBoolean:
            text = padBoolean(value != 0);
            break;
        default:
            // Reached for 32-bit integers and dates, which keep only the low 32 bits: 4294967297
            // is written as 1.
            text = QString::number(low32(value));
            break;
        }
    } else {
        switch (kind) {
        case eValueInt32:
            text = padInt32(low32(value));
            break;
        case eValueInt64:
            text = padInt64(static_cast<long long>(value));
            break;
        case eValueDate:
            text = padDate(low32(value));
            break;
        case eValueEnum:
            text = padEnum(static_cast<unsigned int>(value));
            break;
        default:
            text = padBoolean(value != 0);
            break;
        }
    }
    appendField(name, text, options);
    return true;
}

bool LuceneComm::Command::addField(QString const& name, QDateTime const& value, QString const& options)
{
    if (!checkOptions(options))
        return false;
    Options const field = moFieldOptions.options(name);
    // Only date fields take a date. The check comes before the conversion, so other kinds are
    // refused whatever the date holds.
    if (field.value() != eValueDate) {
        QTRACE(eTraceLucene, TraceAlways, << "Cannot store date in non date field" << name);
        return false;
    }
    int const seconds = toSeconds(value);
    appendField(name, field.numeric() ? QString::number(seconds) : padDate(seconds), options);
    return true;
}

bool LuceneComm::Command::addField(QString const& name, bool value, QString const& options)
{
    if (!checkOptions(options))
        return false;
    Options const field = moFieldOptions.options(name);
    int const n = value ? 1 : 0;
    QString text;
    if (field.numeric()) {
        text = padBoolean(value);
    } else {
        switch (field.value()) {
        case eValueInt32:
            text = padInt32(n);
            break;
        case eValueInt64:
            text = padInt64(n);
            break;
        case eValueDate:
            text = padDate(n);
            break;
        case eValueEnum:
            text = padEnum(static_cast<unsigned int>(n));
            break;
        // String fields land here too: a boolean is not refused for them, as a number would be,
        // but written as 1 or 0.
        default:
            text = padBoolean(value);
            break;
        }
    }
    appendField(name, text, options);
    return true;
}

// An empty bound leaves that side open and is replaced by the limit of the field's kind. Bounds
// get the same form as addField gives the values, because a padded value can only be compared with
// a padded bound. Whether low lies below high is not checked.
bool LuceneComm::Command::addRange(QString const& name, QString const& low, QString const& high,
                                   QString const& options)
{
    if (!checkOptions(options))
        return false;
    Options const field = moFieldOptions.options(name);
    Value const kind = field.value();
    QString lowText;
    QString highText;
    if (field.numeric()) {
        if (kind == eValueString) {
            QTRACE(eTraceLucene, TraceDebug, << "Cannot range a numeric text field" << name);
            return false;
        }
        bool const wide = kind == eValueInt64;
        // Returns whether the bound is usable. An empty text takes the fallback without
        // conversion; any other is tested for form and range but passed on as written.
        auto bound = [&](QString const& text, char const* fallback, QString& out) {
            if (text.isEmpty()) {
                out = QLatin1String(fallback);
                return true;
            }
            bool ok = false;
            if (wide)
                text.toLongLong(&ok);
            else
                text.toInt(&ok);
            out = text;
            return ok;
        };
        if (!bound(low, wide ? "-9223372036854775808" : "-2147483648", lowText) ||
            !bound(high, wide ? "9223372036854775807" : "2147483647", highText)) {
            QTRACE(eTraceLucene, TraceDebug, << "Range bound is not a number" << name << low << high);
            return false;
        }
    } else if (kind == eValueString) {
        // Text has no largest value to fill in, so empty bounds are sent as empty quotes.
        lowText = low;
        highText = high;
    } else if (kind == eValueInt64) {
        // The flags start as true because an empty bound skips the conversion that would set them.
        bool okLow = true;
        bool okHigh = true;
        long long const l = low.isEmpty() ? LLONG_MIN : low.toLongLong(&okLow);
        long long const h = high.isEmpty() ? LLONG_MAX : high.toLongLong(&okHigh);
        if (!okLow || !okHigh) {
            QTRACE(eTraceLucene, TraceDebug, << "Range bound is not a number" << name << low << high);
            return false;
        }
        lowText = padInt64(l);
        highText = padInt64(h);
    } else {
        // Limits for open sides, matched to what the padding can express: dates start at 0 because
        // padDate raises anything lower to 0, and enums end at 99 because 100 would wrap to 00.
        // With no low bound and a high of 86400, a date range runs from 00000000000000 to
        // 00000000086400.
        int lowDefault = 0;
        int highDefault = 0;
        switch (kind) {
        case eValueInt32:
            lowDefault = INT_MIN;
            highDefault = INT_MAX;
            break;
        case eValueDate:
            highDefault = INT_MAX;
            break;
        case eValueEnum:
            highDefault = 99;
            break;
        default:
            highDefault = 1;
            break;
        }
        bool okLow = true;
        bool okHigh = true;
        int const l = low.isEmpty() ? lowDefault : low.toInt(&okLow);
        int const h = high.isEmpty() ? highDefault : high.toInt(&okHigh);
        if (!okLow || !okHigh) {
            QTRACE(eTraceLucene, TraceDebug, << "Range bound is not a number" << name << low << high);
            return false;
        }
        switch (kind) {
        case eValueInt32:
            lowText = padInt32(l);
            highText = padInt32(h);
            break;
        case eValueDate:
            lowText = padDate(l);
            highText = padDate(h);
            break;
        case eValueEnum:
            lowText = padEnum(static_cast<unsigned int>(l));
            highText = padEnum(static_cast<unsigned int>(h));
            break;
        default:
            lowText = padBoolean(l != 0);
            highText = padBoolean(h != 0);
            break;
        }
    }
    appendRange(name, lowText, highText, options);
    return true;
}

bool LuceneComm::Command::addRange(QString const& name, char const* low, char const* high, QString const& options)
{
    // A null pointer becomes an empty string here, so it leaves that side of the range open.
    return addRange(name, QString::fromUtf8(low), QString::fromUtf8(high), options);
}

// Both bounds are real values: 0 means zero, not an open side. Use the text overload or addAll for
// an open range.
bool LuceneComm::Command::addRange(QString const& name, unsigned int low, unsigned int high, QString const& options)
{
    if (!checkOptions(options))
        return false;
    Options const field = moFieldOptions.options(name);
    Value const kind = field.value();
    if (kind == eValueString)
        return false;
    QString lowText;
    QString highText;
    if (kind == eValueDate) {
        // Seconds are unsigned here: a bound past 2038 keeps its value
        // rather than turning negative.
        lowText = field.numeric() ? QString::number(low) : QString::number(low).rightJustified(14, u'0');
        highText = field.numeric() ? QString::number(high) : QString::number(high).rightJustified(14, u'0');
    } else if (field.numeric()) {
        if (kind == eValueEnum) {
            lowText = QString::number(low % 100u);
            highText = QString::number(high % 100u);
        } else if (kind == eValueBoolean) {
            lowText = padBoolean(low != 0);
            highText = padBoolean(high != 0);
        } else {
            lowText = QString::number(static_cast<int>(low));
            highText = QString::number(static_cast<int>(high));
        }
    } else {
        switch (kind) {
        case eValueInt32:
            lowText = padInt32(static_cast<int>(low));
            highText = padInt32(static_cast<int>(high));
            break;
        case eValueInt64:
            lowText = padInt64(low);
            highText = padInt64(high);
            break;
        case eValueDate:
            lowText = padDate(static_cast<int>(low));
            highText = padDate(static_cast<int>(high));
            break;
        case eValueEnum:
            lowText = padEnum(low);
            highText = padEnum(high);
            break;
        default:
            lowText = padBoolean(low != 0);
            highText = padBoolean(high != 0);
            break;
        }
    }
    appendRange(name, lowText, highText, options);
    return true;
}

bool LuceneComm::Command::addRange(QString const& name, unsigned long long low, unsigned long long high,
                                   QString const& options)
{
    if (!checkOptions(options))
        return false;
    Options const field = moFieldOptions.options(name);
    // Only 64-bit fields accept these bounds. Narrower kinds are refused rather than cut to 32
    // bits, which could turn the range into a different one.
    if (field.value() != eValueInt64) {
        QTRACE(eTraceLucene, TraceAlways, << "number to large" << name);
        return false;
    }
    long long const l = static_cast<long long>(low);
    long long const h = static_cast<long long>(high);
    if (field.numeric())
        appendRange(name, QString::number(l), QString::number(h), options);
    else
        appendRange(name, padInt64(l), padInt64(h), options);
    return true;
}

bool LuceneComm::Command::addRange(QString const& name, QDateTime const& low, QDateTime const& high,
                                   QString const& options)
{
    if (!checkOptions(options))
        return false;
    Options const field = moFieldOptions.options(name);
    if (field.value() != eValueDate) {
        QTRACE(eTraceLucene, TraceAlways, << "Field is not a date" << name);
        return false;
    }
    // An invalid date means an open side here, so it is replaced before toSeconds could turn it
    // into -1. The high side then becomes INT_MAX, padded to 00002147483647.
    int const l = low.isValid() ? toSeconds(low) : 0;
    int const h = high.isValid() ? toSeconds(high) : INT_MAX;
    if (field.numeric())
        appendRange(name, QString::number(l), QString::number(h), options);
    else
        appendRange(name, padDate(l), padDate(h), options);
    return true;
}

bool LuceneComm::Command::addAll(QString const& name, QString const& options)
{
    // Two empty bounds give the widest range of the field's kind, for example 00 to 99 for a
    // padded enum. A numeric string field is refused, as in addRange.
    return addRange(name, QString(), QString(), options);
}

bool LuceneComm::Command::addSort(QString const& name, QString const& options)
{
    if (!checkOptions(options))
        return false;
    // The name is not looked up in the field options, so sorting by a field that was never added
    // to them is accepted.
    msClauseList += QLatin1String(",So(");
    if (!options.isEmpty())
        msClauseList += options + u',';
    msClauseList += u'"' + escape(name) + QLatin1String("\")");
    return true;
}

bool LuceneComm::Command::addIndexList(QString const& options, QStringList const& names)
{
    if (!checkOptions(options))
        return false;
    // The options are checked once before the loop, so either all names are written or none. Each
    // name gets its own In clause, and an empty list adds nothing and still succeeds.
    for (QString const& name : names) {
        msClauseList += QLatin1String(",In(");
        if (!options.isEmpty())
            msClauseList += options + u',';
        msClauseList += u'"' + escape(name) + QLatin1String("\")");
    }
    return true;
}

// Writes a marker that applies to the clauses added after it, so the call has to come before them.
// The caller must also place the matching endClauseList; no method here counts open groups.
bool LuceneComm::Command::mustContainClauseList()
{
    msClauseList += QLatin1String(",Expr(M)");
    return true;
}

bool LuceneComm::Command::shouldContainClauseList()
{
    msClauseList += QLatin1String(",Expr(S)");
    return true;
}

bool LuceneComm::Command::mustNotContainClauseList()
{
    msClauseList += QLatin1String(",Expr(N)");
    return true;
}

bool LuceneComm::Command::endClauseList()
{
    msClauseList += QLatin1String(",Expr(E)");
    return true;
}

// Looks for a capital D in the return options; the match is case-sensitive.
bool LuceneComm::Command::isDistinct() const { return msReturnOptions.contains(u'D'); }

// Builds the cached clause from the options, both counts and the names. With options D, 10 per
// page, a maximum of 100 and the field title it is ,Re(DP10M100,"title"). Every change to one of
// these parts must be followed by this call, or toString sends the old clause.
void LuceneComm::Command::rebuildReturnClause()
{
    QString clause = QLatin1String(",Re(") + msReturnOptions + u'P' + QString::number(muiResultsPerPage);
    // A maximum of 0 stands for no limit given and is left out, while the P count is written even
    // when it is 0.
    if (muiMaximumResults != 0)
        clause += u'M' + QString::number(muiMaximumResults);
    for (QString const& name : mqReturnClauseList)
        clause += QLatin1String(",\"") + escape(name) + u'"';
    clause += u')';
    msReturnClause = clause;
}

void LuceneComm::Command::resultsPerPage(unsigned int count)
{
    muiResultsPerPage = count;
    rebuildReturnClause();
}

void LuceneComm::Command::maximumResults(unsigned int count)
{
    muiMaximumResults = count;
    rebuildReturnClause();
}

bool LuceneComm::Command::returnOptions(QString const& options)
{
    // Only letters are allowed because P and its count follow without a separator. The check runs
    // over the whole text before anything is stored, so a refusal keeps the previous options.
    for (QChar const c : options) {
        if (!isAsciiLetter(c)) {
            QTRACE(eTraceLucene, TraceAlways, << "Invalid return options" << options);
            return false;
        }
    }
    msReturnOptions = options;
    rebuildReturnClause();
    return true;
}

bool LuceneComm::Command::addReturn()
{
    // Makes sure toString ends with a return clause even when no field names are wanted. Names
    // added earlier stay in it.
    rebuildReturnClause();
    return true;
}

bool LuceneComm::Command::addReturn(QStringList const& names)
{
    bool appended = false;
    for (QString const& name : names) {
        // A repeated name is skipped, which also covers repeats within the same call. Case counts:
        // "Title" and "title" are both kept.
        if (!mqReturnClauseList.contains(name, Qt::CaseSensitive)) {
            mqReturnClauseList.append(name);
            appended = true;
        }
    }
    // The second test lets an empty list still produce a return clause on a fresh command. When
    // nothing is new and the clause exists, it is already up to date.
    if (appended || msReturnClause.isEmpty())
        rebuildReturnClause();
    return true;
}

bool LuceneComm::Command::addReturn(QString const& name) { return addReturn(QStringList(name)); }

// Stores the parts and not the finished return clause, which fromXml builds again from them. The
// field options are not stored either.
XmlList LuceneComm::Command::toXml() const
{
    XmlList list;
    list.set(KEY_CLAUSE_LIST, msClauseList, XmlList::eSetCreate);
    list.set(KEY_RETURN_OPTIONS, msReturnOptions, XmlList::eSetCreate);
    list.set(KEY_RESULTS_PER_PAGE, muiResultsPerPage, XmlList::eSetCreate);
    list.set(KEY_MAXIMUM_RESULTS, muiMaximumResults, XmlList::eSetCreate);
    for (QString const& name : mqReturnClauseList)
        list.set(KEY_RETURN_FIELD, name, XmlList::eSetCreate);
    return list;
}

bool LuceneComm::Command::fromXml(XmlList const& list)
{
    // Whatever the outcome, the old content is gone. Values are collected in locals first, so a
    // refusal further down leaves an empty command and not a half-filled one.
    clear();
    QString clauses;
    QString returnOptionsText;
    QStringList fields;
    unsigned int perPage = 0;
    unsigned int maximum = 0;
    for (XmlListIterator it = list.first(); !it.isNull(); it.next()) {
        QString const name = it.name();
        if (name == KEY_CLAUSE_LIST) {
            QString const text = it.getString();
            // The stored text goes into the command as it is, so it has to pass the syntax check
            // first. One bad list refuses the whole input.
            if (!validClauseList(text)) {
                QTRACE(eTraceLucene, TraceAlways, << "Refused clause list in lucene command xml" << text);
                return false;
            }
            // Several lists are joined in the order read. Each starts with a comma or is empty, so
            // the result is valid too.
            clauses += text;
        } else if (name == KEY_RETURN_OPTIONS) {
            returnOptionsText = it.getString();
        } else if (name == KEY_RESULTS_PER_PAGE) {
            perPage = it.getUint32();
        } else if (name == KEY_MAXIMUM_RESULTS) {
            maximum = it.getUint32();
        } else if (name == KEY_RETURN_FIELD) {
            fields.append(it.getString());
        } else {
            // An unknown entry is logged and skipped without failing the load.
            QTRACE(eTraceLucene, TraceAlways, << "Unexpected entry in lucene command xml" << name);
        }
    }
    // Runs before the other members are set, so the clause it builds is only provisional, with
    // both counts 0 and no names.
    if (!returnOptions(returnOptionsText)) {
        clear();
        return false;
    }
    msClauseList = clauses;
    muiResultsPerPage = perPage;
    muiMaximumResults = maximum;
    mqReturnClauseList = fields;
    // Replaces the provisional clause now that counts and names are in place. A loaded command
    // therefore has a return clause in every case, at least ,Re(P0).
    rebuildReturnClause();
    return true;
}

void LuceneComm::Command::display() const
{
    QTRACE(eTraceLucene, TraceDebug, << "Begin Command");
    QTRACE(eTraceLucene, TraceDebug, << "msClauseList" << msClauseList);
    QTRACE(eTraceLucene, TraceDebug, << "msReturnOptions" << msReturnOptions);
    QTRACE(eTraceLucene, TraceDebug, << "mqReturnClauseList" << mqReturnClauseList.join(u','));
    QTRACE(eTraceLucene, TraceDebug, << "muiResultsPerPage" << muiResultsPerPage);
    QTRACE(eTraceLucene, TraceDebug, << "muiMaximumResults" << muiMaximumResults);
    QTRACE(eTraceLucene, TraceDebug, << "msReturnClause" << msReturnClause);
    moFieldOptions.display();
    QTRACE(eTraceLucene, TraceDebug, << "End Command");
}

} // namespace Quarn
