/*
 * Builds a search command by opening and closing nested clause lists on moCommand in step with the
 * regrouped terms. createCommand() walks the terms and groups in two passes, the first setting
 * negated ones aside and the second writing them last. Each term goes through createField(), which
 * splits it into its values, and writeField(), which picks the clause by data type and comparator.
 * All of them write to the same moCommand, so each list opened must be closed before its sibling
 * starts. Call reset() before building another command, then set return fields, limit and sort
 * again.
 */
#include "ui/lucenequerywriter.h"

#include "ui/uitrace.h"

#include "baselibrary/xmllist.h"

using Quarn::eTraceApplication;

namespace {

// Upper ends for searches with no upper limit of their own: the signed 32-bit one for "greater" on
// numbers and dates, the signed 64-bit one for "greater" on sizes. LAST_SECOND is only the clamp
// of dateBound().
constexpr unsigned int HIGHEST_SIGNED32 = 2147483647u;
constexpr unsigned int LAST_SECOND = 4294967295u;
constexpr unsigned long long HIGHEST_SIGNED64 = 9223372036854775807ull;

bool isNegated(QueryTerm const& term) { return term.comparator == eComparatorNotEqual; }

} // namespace

LuceneQueryWriter::LuceneQueryWriter() : muiMaximumResults(0) {}

LuceneQueryWriter::~LuceneQueryWriter() {}

void LuceneQueryWriter::reset()
{
    mtReturnFields.clear();
    muiMaximumResults = 0;
    // The sort options stay, but they are read only when a sort field is set, and setSort()
    // replaces both together.
    msSortField.clear();
    moCommand.clear();
    QueryWriter::reset();
}

QString LuceneQueryWriter::toString() const { return moCommand.toString(); }

Quarn::XmlList LuceneQueryWriter::toXml() const { return moCommand.toXml(); }

void LuceneQueryWriter::setSort(QString const& field, QString const& options)
{
    msSortField = field;
    msSortOptions = options;
}

void LuceneQueryWriter::setFieldOptions(Quarn::LuceneComm::FieldOptions const& options)
{
    moCommand.fieldOptions(options);
}

unsigned int LuceneQueryWriter::dateBound(QDateTime const& date)
{
    if (!date.isValid())
        return LAST_SECOND;
    qint64 const seconds = date.toSecsSinceEpoch();
    // Both ends are tested on the signed 64-bit value, before the cast. Cast directly, second -1
    // would wrap to 4294967295 and turn a very early bound into the latest one, and 4294967296
    // would wrap to 0.
    if (seconds < 0)
        return 0;
    if (seconds > static_cast<qint64>(LAST_SECOND))
        return LAST_SECOND;
    return static_cast<unsigned int>(seconds);
}

void LuceneQueryWriter::createCommand()
{
    QTRACE_IN(eTraceApplication, << "LuceneQueryWriter::createCommand");
    QTRACE(eTraceApplication, TraceNormal, << "Assembling search request");
    moCommand.mustContainClauseList();
    TermList deferredTerms;
    QList<TermList> deferredGroups;
    // The first term decides which kind leads. With terms b, NOT a and one positive group g the
    // order is b, g, NOT a; with NOT a in front of b it is g, b, NOT a. Either way the first pass
    // leaves the negated term for later.
    if (mtAndTerms.isEmpty() || !isNegated(mtAndTerms.first())) {
        writeAndTerms(deferredTerms, true);
        writeOrTerms(deferredGroups, true);
    } else {
        writeOrTerms(deferredGroups, true);
        writeAndTerms(deferredTerms, true);
    }
    // Runs only after both first passes, so that the exclusions follow the positive clauses of
    // terms and groups alike.
    if (!deferredTerms.isEmpty()) {
        QTRACE(eTraceApplication, TraceDebug,
               << "Process" << static_cast<int>(deferredTerms.size()) << "'And' negates");
        writeAndTerms(deferredTerms, false);
    }
    if (!deferredGroups.isEmpty()) {
        QTRACE(eTraceApplication, TraceDebug,
               << "Process" << static_cast<int>(deferredGroups.size()) << "'Or' negates");
        writeOrTerms(deferredGroups, false);
    }
    QTRACE(eTraceApplication, TraceDebug, << "===== End terms =====");
    if (miTermsWritten > 0)
        moCommand.endClauseList();
    moCommand.addReturn(mtReturnFields);
    moCommand.maximumResults(muiMaximumResults);
    moCommand.resultsPerPage(100);
    if (!msSortField.isEmpty())
        moCommand.addSort(msSortField, msSortOptions);
    QTRACE_OUT(eTraceApplication, << "LuceneQueryWriter::createCommand"
                                  << "Lucene command:" << moCommand.toString());
}

void LuceneQueryWriter::writeAndTerms(TermList& deferred, bool firstPass)
{
    QTRACE(eTraceApplication, TraceDebug, << "===== Starting 'And' terms =====");
    // The second pass walks a copy: the deferred list is the caller's.
    TermList const terms = firstPass ? mtAndTerms : deferred;
    for (auto it = terms.constBegin(); it != terms.constEnd(); ++it) {
        QTRACE(eTraceApplication, TraceDebug, << "'And' term" << it->luceneName);
        if (firstPass && isNegated(*it)) {
            deferred.append(*it);
            continue;
        }
        createField(it);
        ++miTermsWritten;
    }
}

void LuceneQueryWriter::writeOrTerms(QList<TermList>& deferred, bool firstPass)
{
    QTRACE(eTraceApplication, TraceDebug, << "===== Starting 'Or' terms =====");
    QList<TermList> const groups = firstPass ? mtOrGroups : deferred;
    for (TermList const& group : groups) {
        // Only the first term is looked at, and it stands for the whole group: a group that starts
        // with a negated term is deferred even if a positive one follows. The order of terms
        // within a group therefore matters here.
        if (firstPass && !group.isEmpty() && isNegated(group.first())) {
            deferred.append(group);
            continue;
        }
        bool open = false;
        for (auto it = group.constBegin(); it != group.constEnd(); ++it) {
            QTRACE(eTraceApplication, TraceDebug, << "'Or' term" << it->luceneName);
            // The list is opened at the first term, so an empty group leaves no empty list in the
            // command.
            if (!open) {
                moCommand.shouldContainClauseList();
                open = true;
            }
            createField(it);
            ++miTermsWritten;
        }
        if (open)
            moCommand.endClauseList();
    }
}

void LuceneQueryWriter::createField(TermList::const_iterator position)
{
    QueryTerm const& term = *position;
    QTRACE_IN(eTraceApplication, << "LuceneQueryWriter::createField" << term.luceneName);
    QVariantList const qSubTermList = termValues(term.value);
    QUARN_UI_CHECK(!qSubTermList.isEmpty(), "!qSubTermList.isEmpty()");
    if (qSubTermList.size() == 1) {
        writeField(term, qSubTermList.first(), QString());
    } else if (qSubTermList.size() > 1) {
        // Several values of a positive term become alternatives: equal to 3 or 5 matches either.
        // Negated values get no such list, as writeField() puts each in a must-not list of its
        // own. In the outer list, not equal to 3 and 5 then rules out both, where alternatives
        // would let 3 pass for not being 5.
        bool const negated = isNegated(term);
        if (!negated)
            moCommand.shouldContainClauseList();
        for (QVariant const& value : qSubTermList)
            writeField(term, value, QString());
        if (!negated)
            moCommand.endClauseList();
    }
    QTRACE_OUT(eTraceApplication, << "LuceneQueryWriter::createField");
}

void LuceneQueryWriter::writeField(QueryTerm const& term, QVariant const& value, QString options)
{
    QString const& name = term.luceneName;
    QTRACE_IN(eTraceApplication, << "Writing field with name" << name);
    // Handled before the data type is looked at, as the value plays no part. It returns before a
    // must-not list can be opened, so nothing is left to close.
    if (term.comparator == eComparatorPresent) {
        QTRACE(eTraceApplication, TraceDebug,
               << "Field" << name << "is being tested for presence only" << "options" << options);
        moCommand.addAll(name, options);
        QTRACE_OUT(eTraceApplication, << "LuceneQueryWriter::writeField");
        return;
    }
    bool const negated = isNegated(term);
    // Opened here and closed after the switch. The cases must leave by break, since a return from
    // one would keep the list open and pull later clauses into the exclusion.
    if (negated) {
        QTRACE(eTraceApplication, TraceDebug, << "Comparator is MUST NOT");
        moCommand.mustNotContainClauseList();
    }
    int const comparator = term.comparator;
    switch (term.dataType) {
    case eDataTypeUndefined:
    case eDataTypeIgnored:
        QTRACE(eTraceApplication, TraceDebug, << "Field is being ignored");
        break;
    case eDataTypeString:
    case eDataTypePath:
    case eDataTypeMachine:
    case eDataTypeText: {
        QString text = value.toString();
        QTRACE(eTraceApplication, TraceDebug, << "Field is string-based data type" << text);
        // The flag goes into this call's own copy of the options, so it does not carry over to the
        // next value.
        if (comparator == eComparatorStartsWith) {
            QTRACE(eTraceApplication, TraceDebug, << "Comparator is 'starts with' so use a wildcard");
            options += QLatin1Char('P');
        } else if (comparator != eComparatorEqual && comparator != eComparatorNotEqual && comparator >= 0 &&
                   comparator <= eComparatorPresent) {
            QTRACE(eTraceApplication, TraceNormal, << "Invalid comparator" << comparator);
        }
        if (term.dataType == eDataTypePath) {
            // Path values are written with forward slashes: C:\logs\a becomes C:/logs/a.
            text.replace(QLatin1Char('\\'), QLatin1Char('/'));
            QTRACE(eTraceApplication, TraceDebug, << "Field is a path so replaced backslashes" << text);
        }
        moCommand.addField(name, text, options);
        break;
    }
    case eDataTypeDate:
        writeDate(term, value, options);
        break;
    case eDataTypeSize: {
        unsigned long long const v = value.toULongLong();
        QTRACE(eTraceApplication, TraceDebug, << "Field is uint64-based data type" << v);
        if (comparator == eComparatorEqual || comparator == eComparatorNotEqual) {
            moCommand.addField(name, v, options);
        } else if (comparator == eComparatorGreater) {
            // The size itself is the lower bound, with no step of one as for plain numbers:
            // greater than 1024 gives 1024 to 9223372036854775807.
            QTRACE(eTraceApplication, TraceDebug, << "Upper bound" << HIGHEST_SIGNED64);
            moCommand.addRange(name, v, HIGHEST_SIGNED64, options);
        } else if (comparator == eComparatorLess) {
            QTRACE(eTraceApplication, TraceDebug, << "Lower bound 0");
            moCommand.addRange(name, 0ull, v, options);
        } else {
            QTRACE(eTraceApplication, TraceNormal, << "Invalid comparator" << comparator);
        }
        break;
    }
    case eDataTypeNumber:
    case eDataTypeValueList:
    case eDataTypeOrderedValueList: {
        unsigned int const v = value.toUInt();
        bool const ordered = term.dataType == eDataTypeOrderedValueList;
        QTRACE(eTraceApplication, TraceDebug, << "Field is uint32-based data type" << v);
        if (comparator == eComparatorEqual || comparator == eComparatorNotEqual) {
            moCommand.addField(name, v, options);
        } else if (comparator == eComparatorGreater) {
            // Plain numbers step past the value, so greater than 5 searches from 6, while ordered
            // lists keep it and search from 5. At 2147483647 and above the value stays as it is,
            // since one more would pass the upper bound or, at 4294967295, wrap to 0.
            unsigned int const lower = (ordered || v >= HIGHEST_SIGNED32) ? v : v + 1;
            QTRACE(eTraceApplication, TraceDebug, << "Searching between" << lower << HIGHEST_SIGNED32);
            moCommand.addRange(name, lower, HIGHEST_SIGNED32, options);
        } else if (comparator == eComparatorLess) {
            // The mirror case: less than 5 ends at 4, or at 5 for ordered lists. Zero is kept,
            // because 0 - 1 in unsigned arithmetic is 4294967295 and would match the whole range.
            unsigned int const upper = (ordered || v == 0) ? v : v - 1;
            QTRACE(eTraceApplication, TraceDebug, << "Searching between 0," << upper);
            moCommand.addRange(name, 0u, upper, options);
        } else {
            QTRACE(eTraceApplication, TraceNormal, << "Invalid comparator" << comparator);
        }
        break;
    }
    default:
        // Unqueryable fields and data types this writer does not know.
        break;
    }
    if (negated)
        moCommand.endClauseList();
    QTRACE_OUT(eTraceApplication, << "LuceneQueryWriter::writeField");
}

void LuceneQueryWriter::writeDate(QueryTerm const& term, QVariant const& value, QString const& options)
{
    QTRACE(eTraceApplication, TraceDebug, << "Field is date-based data type");
    QDateTime const date = dateValue(value);
    if (!date.isValid())
        QTRACE(eTraceApplication, TraceAlways, << "Could not convert variant to date");
    QDateTime lower;
    QDateTime upper;
    switch (term.comparator) {
    case eComparatorEqual:
    case eComparatorNotEqual:
        if (date.isValid()) {
            // Equality means the same local day: Tuesday 14:30 gives Tuesday 00:00 to Wednesday
            // 00:00. Adding a calendar day rather than 86400 seconds keeps the end at midnight
            // when the clocks change and the day has 23 or 25 hours.
            lower = date.toLocalTime().date().startOfDay();
            upper = lower.addDays(1);
        }
        break;
    case eComparatorGreater:
        lower = date;
        upper = QDateTime::fromSecsSinceEpoch(HIGHEST_SIGNED32);
        break;
    case eComparatorLess:
        lower = QDateTime::fromSecsSinceEpoch(0);
        upper = date;
        break;
    default:
        QTRACE(eTraceApplication, TraceNormal, << "Invalid comparator" << static_cast<int>(term.comparator));
        break;
    }
    // A bound that was never set is an invalid date, which dateBound() turns into 4294967295. An
    // equality test on an unreadable date thus still writes a range, from 4294967295 to
    // 4294967295.
    unsigned int const low = dateBound(lower);
    unsigned int const high = dateBound(upper);
    QTRACE(eTraceApplication, TraceDebug, << "Searching between" << low << "," << high);
    moCommand.addRange(term.luceneName, low, high, options);
}
