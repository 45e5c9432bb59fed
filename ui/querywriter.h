#ifndef QUARN_UI_QUERYWRITER_H
#define QUARN_UI_QUERYWRITER_H

#include "ui/querybuilderfielddata.h"

#include "baselibrary/xmllist.h"

#include <QDateTime>
#include <QList>
#include <QMultiHash>
#include <QString>
#include <QVariant>
#include <QVariantList>

// How a query term compares its field with its value.
enum QueryComparatorE {
    eComparatorNone = 0,
    eComparatorEqual = 1,
    eComparatorNotEqual = 2,
    eComparatorGreater = 3,
    eComparatorLess = 4,
    eComparatorStartsWith = 5,
    eComparatorInGroup = 6,
    eComparatorPresent = 7
};

// One search condition: a field (by search-field name), a comparator and a
// value. The value is one value, or a variant list or string list meaning any
// one of its values. A default term gives way to an explicit term on the same
// field when terms are regrouped.
struct QueryTerm {
    QString luceneName;
    QString displayName;
    int dataType = eDataTypeUndefined;
    QueryComparatorE comparator = eComparatorNone;
    bool isDefault = false;
    QVariant value;
};

// Collects query terms, regroups them by field (ignoring letter case) into
// terms that must all hold (mtAndTerms) and groups of alternatives
// (mtOrGroups), and leaves the writing of the query to a subclass.
//
// Callers reset(), add terms, then writeTerms() (or findMatchingTerms()), then
// createCommand() and read the result. Regrouping replaces mtAndTerms and
// mtOrGroups wholesale; a group starts with a negated term only when all its
// terms are negated, and keeps its ordinary terms in the order they were
// added. miTermsWritten counts only during createCommand(). One thread uses a
// writer; nothing is locked.
class QueryWriter {
public:
    typedef QList<QueryTerm> TermList;

    QueryWriter();
    virtual ~QueryWriter();

    virtual void createCommand() = 0;
    // Clears the terms and counters; subclasses clear their own state first.
    virtual void reset();
    virtual QString toString() const = 0;
    virtual Quarn::XmlList toXml() const = 0;
    // Adds a presence term for each compulsory field that has no term, then
    // regroups. Never fails: the result is always true.
    virtual bool writeTerms(FieldDataPtr const& fieldData);

    void addTerm(QueryTerm const& term);
    // One saved term: "field_id", "comparator_id" and "data".
    void addTerm(QueryBuilderFieldData* fieldData, Quarn::XmlList const& item);
    // Every item of the list as a saved term, whatever its name.
    void addQuery(FieldDataPtr const& fieldData, Quarn::XmlList const& list);

    // The regrouping order: by field name ignoring case, then negated terms,
    // ordinary terms and default terms.
    static bool termCompare(QueryTerm const& a, QueryTerm const& b);
    void findMatchingTerms();
    void addMatchingTerms(TermList const& terms);

    int termsWritten() const { return miTermsWritten; }
    // The terms entered under the name, the most recent first.
    TermList termsForField(QString const& name) const;

    // The values a term stands for: the items of a variant list or string list,
    // else the value itself (also when it is invalid).
    static QVariantList termValues(QVariant const& value);
    // A date value as a date-time: a date-time as it is, a number (or the text
    // of one) as seconds since 1970 UTC, else the date-time the value converts
    // to; invalid when none fits.
    static QDateTime dateValue(QVariant const& value);

protected:
    // Writes one term; position is that of the term in the list being written.
    virtual void createField(TermList::const_iterator position) = 0;

    TermList mtAndTerms;
    QList<TermList> mtOrGroups;
    QMultiHash<QString, QueryTerm> mtTermsByName;
    int miTermsWritten;
    int miInsertAt;

private:
    void clearTerms();
};

#endif
