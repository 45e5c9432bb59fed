/*
 * Gathers search terms one at a time, then sorts them by field and folds them into single terms
 * that must all hold and groups of alternatives. New terms and terms read back from saved items
 * end in the same addTerm, which keeps mtAndTerms, mtTermsByName and miInsertAt in step.
 * Regrouping takes mtAndTerms as its input, clears everything and sends each group of one through
 * addTerm again, so terms for compulsory fields have to be added before it runs. The static value
 * helpers at the end touch no shared state.
 */
#include "ui/querywriter.h"

#include "ui/uitrace.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <limits>
#include <utility>

using Quarn::XmlList;

namespace {

QString const KEY_FIELD_ID = QStringLiteral("field_id");
QString const KEY_COMPARATOR_ID = QStringLiteral("comparator_id");
QString const KEY_DATA = QStringLiteral("data");

// Whether a field's other terms give way when this term opens the field's run.
bool discardsDefaults(QueryTerm const& term) { return term.comparator != eComparatorNotEqual && !term.isDefault; }

bool sameField(QueryTerm const& a, QueryTerm const& b)
{
    return a.luceneName.compare(b.luceneName, Qt::CaseInsensitive) == 0;
}

// The saved "data" item as a number, whether it was stored as a number or as
// its text.
template <typename T> bool savedNumber(XmlList const& item, T& out)
{
    if (item.get(out, KEY_DATA))
        return true;
    QString text;
    if (!item.get(text, KEY_DATA))
        return false;
    // Text is parsed as the widest unsigned type and then checked against T, so a number that does
    // not fit is refused rather than truncated: "4294967296" fails for a 32-bit unsigned int, as
    // does "-1". A failed parse leaves out as it was.
    bool ok = false;
    qulonglong const n = text.trimmed().toULongLong(&ok);
    if (!ok || n > std::numeric_limits<T>::max())
        return false;
    out = static_cast<T>(n);
    return true;
}

} // namespace

QueryWriter::QueryWriter() : miTermsWritten(0), miInsertAt(0) {}

QueryWriter::~QueryWriter() {}

// Shared by reset() and findMatchingTerms(); the latter cannot call the virtual reset() without
// also running a subclass's clearing. miInsertAt is an index into mtAndTerms and must return to 0
// with it, or the next insert would aim past the end.
void QueryWriter::clearTerms()
{
    mtAndTerms.clear();
    mtOrGroups.clear();
    mtTermsByName.clear();
    miTermsWritten = 0;
    miInsertAt = 0;
}

void QueryWriter::reset()
{
    QTRACE_IN(Quarn::eTraceApplication, << "QueryWriter::reset");
    clearTerms();
    QTRACE_OUT(Quarn::eTraceApplication, << "QueryWriter::reset");
}

void QueryWriter::addTerm(QueryTerm const& term)
{
    QTRACE_IN(Quarn::eTraceApplication, << "QueryWriter::addTerm" << term.luceneName);
    if (term.dataType == eDataTypeText) {
        // Letters of every script are word characters, so an accented word
        // stays one word.
        static QRegularExpression const nonWord(QStringLiteral("\\W"),
                                                QRegularExpression::UseUnicodePropertiesOption);
        // Several words become one term each, with the same field, comparator and default flag:
        // "red-hot iron" adds red, hot and iron. A part holds no separator, so the recursion goes
        // one level deep. Text with one word or none falls through with its value unaltered,
        // punctuation included.
        QStringList const words = term.value.toString().split(nonWord, Qt::SkipEmptyParts);
        if (words.size() > 1) {
            for (QString const& word : words) {
                QueryTerm part = term;
                part.value = word;
                addTerm(part);
            }
            QTRACE_OUT(Quarn::eTraceApplication, << "QueryWriter::addTerm");
            return;
        }
    }
    // Ordinary terms go in front of the latest negated term, so the list opens with a negated one
    // only if all are negated. Adding A, !B, C, !D, E gives A, C, !B, E, !D: !B sets the index to
    // 1, C moves it to 2, and !D sets it to 3, where E lands.
    if (term.comparator == eComparatorNotEqual) {
        miInsertAt = static_cast<int>(mtAndTerms.size());
        mtAndTerms.append(term);
    } else {
        mtAndTerms.insert(miInsertAt, term);
        ++miInsertAt;
    }
    mtTermsByName.insert(term.luceneName, term);
    QTRACE_OUT(Quarn::eTraceApplication, << "QueryWriter::addTerm");
}

void QueryWriter::addTerm(QueryBuilderFieldData* fieldData, XmlList const& item)
{
    int fieldId = 0;
    item.get(fieldId, KEY_FIELD_ID);
    if (fieldId <= 0 || fieldData == nullptr)
        return;
    FieldDefinition const& definition = fieldData->fieldData(fieldId);
    QueryTerm term;
    term.luceneName = definition.luceneName;
    term.displayName = definition.displayName;
    term.dataType = definition.dataType;
    int comparator = 0;
    item.get(comparator, KEY_COMPARATOR_ID);
    if (comparator == 0)
        return;
    term.comparator = static_cast<QueryComparatorE>(comparator);
    switch (term.dataType) {
    case eDataTypeDate: {
        QString text;
        item.get(text, KEY_DATA);
        // Unreadable text gives an invalid date-time, and the term is still added.
        term.value = QDateTime::fromString(text, Qt::ISODate);
        break;
    }
    case eDataTypeSize: {
        qulonglong size = 0;
        savedNumber(item, size);
        term.value = size;
        break;
    }
    case eDataTypeNumber: {
        unsigned int number = 0;
        savedNumber(item, number);
        term.value = number;
        break;
    }
    case eDataTypeUnqueryable:
        break;
    default:
        // This test relies on the order of the data type values: types above eDataTypeIgnored keep
        // an invalid value, and the rest are read as text.
        if (term.dataType > eDataTypeIgnored)
            break;
        {
            QString text;
            item.get(text, KEY_DATA);
            term.value = text;
        }
        break;
    }
    term.isDefault = false;
    addTerm(term);
}

void QueryWriter::addQuery(FieldDataPtr const& fieldData, XmlList const& list)
{
    // Null field data passes through as a null pointer, on which addTerm returns, so the list then
    // adds nothing.
    for (Quarn::XmlListIterator it = list.first(); !it.isNull(); it.next())
        addTerm(fieldData.data(), it.getXmlList());
}

bool QueryWriter::termCompare(QueryTerm const& a, QueryTerm const& b)
{
    QTRACE(Quarn::eTraceApplication, TraceDebug,
           << "Term 1 = " << a.luceneName << "default - " << a.isDefault << "Term 2" << b.luceneName << "default - "
           << b.isDefault);
    // Comparing lowered names brings all spellings of a field together, which the walk in
    // findMatchingTerms needs because it compares neighbours only.
    QString const nameA = a.luceneName.toLower();
    QString const nameB = b.luceneName.toLower();
    if (nameA != nameB)
        return nameA < nameB;
    if (a.comparator == eComparatorNotEqual)
        return true;
    if (a.isDefault)
        return false;
    return b.isDefault;
}

void QueryWriter::findMatchingTerms()
{
    QTRACE_IN(Quarn::eTraceApplication, << "QueryWriter::findMatchingTerms");
    // The copy is needed because clearTerms() empties the list that addTerm refills during the
    // walk.
    TermList const added = mtAndTerms;
    clearTerms();

    // The walk below appends each negated term to its group and puts every
    // other term in front of it. Handing the sort the negated terms in the
    // order they were added and the others in reverse order, a stable sort
    // leaves every group in the order its terms were added. Two negated terms
    // of one field each sort before the other by termCompare; the sort takes
    // them as equal.
    TermList sorted;
    for (QueryTerm const& term : added) {
        if (term.comparator == eComparatorNotEqual)
            sorted.append(term);
    }
    for (auto it = added.crbegin(); it != added.crend(); ++it) {
        if (it->comparator != eComparatorNotEqual)
            sorted.append(*it);
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](QueryTerm const& a, QueryTerm const& b) {
        return termCompare(a, b) && !termCompare(b, a);
    });

    TermList group;
    auto put = [&group](QueryTerm const& term) {
        if (term.comparator == eComparatorNotEqual)
            group.append(term);
        else
            group.prepend(term);
    };
    QueryTerm last;
    bool discard = false;
    bool first = true;
    // The walk runs one term behind: cur decides what becomes of last. For title = a, then title =
    // b, the sorted order is b, a; b is put when a arrives, and a goes in front of it after the
    // loop, giving the group a, b.
    for (QueryTerm const& cur : std::as_const(sorted)) {
        if (first) {
            discard = discardsDefaults(cur);
            // A greater or less term closes its group even when the field goes on, so the two ends
            // of a range are not made alternatives: size > 10 and size < 20 become two groups of
            // one, and both must hold.
            first = false;
        } else if (!sameField(cur, last) || last.comparator == eComparatorGreater ||
                   last.comparator == eComparatorLess) {
            if (last.isDefault && discard)
                QTRACE(Quarn::eTraceApplication, TraceDebug, << "Discard default term," << last.luceneName);
            else
                put(last);
            addMatchingTerms(group);
            group.clear();
            discard = discardsDefaults(cur);
        } else if (last.isDefault && discard) {
            QTRACE(Quarn::eTraceApplication, TraceDebug, << "Discard default term," << last.luceneName);
        } else {
            put(last);
        }
        last = cur;
    }
    // The final term is still pending here, and its group has not been handed over yet.
    if (last.isDefault && discard)
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "Discard last default term," << last.luceneName);
    else
        put(last);
    addMatchingTerms(group);
    QTRACE_OUT(Quarn::eTraceApplication, << "QueryWriter::findMatchingTerms");
}

void QueryWriter::addMatchingTerms(TermList const& terms)
{
    // A lone term goes back through addTerm and so into mtTermsByName; the members of a larger
    // group are stored in mtOrGroups only.
    if (terms.size() == 1)
        addTerm(terms.first());
    else
        mtOrGroups.append(terms);
}

bool QueryWriter::writeTerms(FieldDataPtr const& fieldData)
{
    QTRACE_IN(Quarn::eTraceApplication, << "QueryWriter::writeTerms");
    // This has to precede findMatchingTerms(), which rebuilds mtTermsByName from lone terms only,
    // so a field with several alternatives would then seem to have no term. Each presence term
    // enters the index at once, so a repeated id adds nothing more.
    if (fieldData) {
        for (int const id : fieldData->compulsoryFields()) {
            FieldDefinition const& definition = fieldData->fieldData(id);
            if (mtTermsByName.contains(definition.luceneName))
                continue;
            QueryTerm presence;
            presence.luceneName = definition.luceneName;
            presence.displayName = definition.displayName;
            presence.dataType = definition.dataType;
            presence.comparator = eComparatorPresent;
            addTerm(presence);
        }
    }
    findMatchingTerms();
    QTRACE_OUT(Quarn::eTraceApplication, << "QueryWriter::writeTerms");
    return true;
}

// The lookup is by exact spelling, letter case included. After regrouping it finds only terms that
// stood alone in their group.
QueryWriter::TermList QueryWriter::termsForField(QString const& name) const { return mtTermsByName.values(name); }

QVariantList QueryWriter::termValues(QVariant const& value)
{
    // Qt 6 converts neither list type into the other implicitly: each is
    // taken apart on its own.
    if (value.typeId() == QMetaType::QVariantList)
        return value.toList();
    if (value.typeId() == QMetaType::QStringList) {
        QVariantList values;
        for (QString const& text : value.toStringList())
            values.append(text);
        return values;
    }
    return QVariantList{value};
}

QDateTime QueryWriter::dateValue(QVariant const& value)
{
    if (value.typeId() == QMetaType::QDateTime)
        return value.toDateTime();
    if (value.typeId() == QMetaType::QDate)
        return value.toDate().startOfDay();
    // The number test comes before the general conversion, so text made only of digits counts as
    // seconds: "20240501" is a moment in 1970, not a day in 2024.
    bool ok = false;
    qlonglong const seconds = value.toLongLong(&ok);
    if (ok)
        return QDateTime::fromSecsSinceEpoch(seconds);
    return value.toDateTime();
}
