#ifndef QUARN_UI_LUCENEQUERYWRITER_H
#define QUARN_UI_LUCENEQUERYWRITER_H

#include "ui/querywriter.h"

#include "baselibrary/lucenecomm.h"

#include <QString>
#include <QStringList>

// Writes the regrouped terms as a search-server command: one outer list that
// must all match, the terms of mtAndTerms in it, each group of alternatives
// as a list of which one should match, and negated terms and all-negated
// groups after everything else. How each value is written (text, padded or
// plain number, range) follows the field options given to the command, which
// survive reset().
//
// Date ranges are built in local time; a date before 1970 or past the last
// unsigned 32-bit second is taken as second 0 or 4294967295, never wrapped.
class LuceneQueryWriter : public QueryWriter {
public:
    LuceneQueryWriter();
    ~LuceneQueryWriter() override;

    void createCommand() override;
    void reset() override;
    QString toString() const override;
    Quarn::XmlList toXml() const override;

    void maximumResults(unsigned int count) { muiMaximumResults = count; }
    void setSort(QString const& field, QString const& options);
    void setReturnFields(QStringList const& fields) { mtReturnFields = fields; }
    void setFieldOptions(Quarn::LuceneComm::FieldOptions const& options);
    Quarn::LuceneComm::Command const& command() const { return moCommand; }

    // The bound of a date range as an unsigned 32-bit second: an invalid date
    // is 4294967295, dates outside the range are clamped to it.
    static unsigned int dateBound(QDateTime const& date);

protected:
    void createField(TermList::const_iterator position) override;
    // Writes the terms of mtAndTerms (first pass, deferring the negated ones)
    // or the deferred terms (second pass).
    virtual void writeAndTerms(TermList& deferred, bool firstPass);
    // Writes the groups of mtOrGroups (first pass, deferring all-negated
    // groups) or the deferred groups (second pass).
    virtual void writeOrTerms(QList<TermList>& deferred, bool firstPass);

private:
    void writeField(QueryTerm const& term, QVariant const& value, QString options);
    void writeDate(QueryTerm const& term, QVariant const& value, QString const& options);

    Quarn::LuceneComm::Command moCommand;
    QStringList mtReturnFields;
    unsigned int muiMaximumResults;
    QString msSortField;
    QString msSortOptions;
};

#endif
