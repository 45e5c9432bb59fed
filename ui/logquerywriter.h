#ifndef QUARN_UI_LOGQUERYWRITER_H
#define QUARN_UI_LOGQUERYWRITER_H

#include "ui/querywriter.h"

#include "baselibrary/xmllist.h"

#include <QStringList>

// Writes the regrouped terms as the log filter that a log viewer sends to the
// log keeper's reader: one "SearchItem" list per term (field name,
// comparator, data type and the values as texts), the terms of mtAndTerms
// first and then those of each group, and "MaxResults". The filter carries
// the terms, not their grouping: the reader regroups them the same way.
class LogQueryWriter : public QueryWriter {
public:
    LogQueryWriter();
    ~LogQueryWriter() override;

    void createCommand() override;
    void reset() override;
    // Always empty: the filter is a list.
    QString toString() const override { return QString(); }
    Quarn::XmlList toXml() const override { return moFilter; }

    void setMaximumResults(unsigned int count) { muiMaximumResults = count; }
    // Kept only: the reader has return fields of its own.
    void setReturnFields(QStringList const& fields);

protected:
    void createField(TermList::const_iterator position) override;

private:
    Quarn::XmlList moFilter;
    QStringList mtReturnFields;
    unsigned int muiMaximumResults;
};

#endif
