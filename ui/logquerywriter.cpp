/*
 * Turns regrouped query terms into one flat list of items, the filter a log viewer sends.
 * createCommand() passes each term to createField(), which builds an item and adds it to moFilter,
 * and toXml() then hands out a copy of moFilter. createCommand() does not empty moFilter first, so
 * reset() has to come before a new command. As reset() also puts the result limit back to 0, the
 * limit is set between the two.
 */
#include "ui/logquerywriter.h"

#include "baselibrary/trace.h"

#include <utility>

using Quarn::eTraceApplication;
using Quarn::XmlList;

namespace {

QString const KEY_SEARCH_ITEM = QStringLiteral("SearchItem");
QString const KEY_MAX_RESULTS = QStringLiteral("MaxResults");
QString const KEY_FIELD_NAME = QStringLiteral("FieldName");
QString const KEY_COMPARATOR = QStringLiteral("Comparator");
QString const KEY_DATA_TYPE = QStringLiteral("DataType");
QString const KEY_FIELD_VALUE = QStringLiteral("FieldValue");

} // namespace

LogQueryWriter::LogQueryWriter() : muiMaximumResults(0) {}

LogQueryWriter::~LogQueryWriter() {}

void LogQueryWriter::reset()
{
    muiMaximumResults = 0;
    mtReturnFields.clear();
    moFilter.clear();
    QueryWriter::reset();
}

void LogQueryWriter::setReturnFields(QStringList const& fields)
{
    QTRACE(eTraceApplication, TraceDebug, << "LogQuery: set return fields" << static_cast<int>(fields.size()));
    for (int i = 0; i < fields.size(); ++i)
        QTRACE(eTraceApplication, TraceDebug, << "LogQuery: return field" << i << fields.at(i));
    mtReturnFields = fields;
}

void LogQueryWriter::createCommand()
{
    QTRACE(eTraceApplication, TraceNormal, << "LogQueryWriter::createCommand");
    QTRACE(eTraceApplication, TraceDebug, << "===== Starting 'And' terms =====");
    for (auto it = mtAndTerms.constBegin(); it != mtAndTerms.constEnd(); ++it)
        createField(it);
    QTRACE(eTraceApplication, TraceDebug, << "===== Starting 'Or' terms =====");
    // Group borders are dropped here: groups (a, b) and (c) become three items in a row, a, b, c,
    // behind those of mtAndTerms.
    for (TermList const& group : std::as_const(mtOrGroups)) {
        for (auto it = group.constBegin(); it != group.constEnd(); ++it) {
            QTRACE(eTraceApplication, TraceAlways, << "'Or' term" << it->luceneName);
            createField(it);
        }
    }
    moFilter.set(KEY_MAX_RESULTS, muiMaximumResults, XmlList::eSetModify);
}

void LogQueryWriter::createField(TermList::const_iterator position)
{
    QueryTerm const& term = *position;
    XmlList item;
    item.set(KEY_FIELD_NAME, term.luceneName, XmlList::eSetCreate);
    item.set(KEY_COMPARATOR, static_cast<unsigned int>(term.comparator), XmlList::eSetCreate);
    item.set(KEY_DATA_TYPE, static_cast<unsigned int>(term.dataType), XmlList::eSetCreate);
    QTRACE(eTraceApplication, TraceNormal, << "LogQuery: data type" << term.dataType);
    // A presence test and a term without a valid value send their item with no FieldValue at all.
    // Other terms get one entry for each value from termValues(), so three values give three
    // entries.
    if (term.comparator != eComparatorPresent && term.value.isValid()) {
        for (QVariant const& value : termValues(term.value)) {
            QString text;
            switch (term.dataType) {
            case eDataTypeUndefined:
            case eDataTypeIgnored:
                QTRACE(eTraceApplication, TraceAlways, << "LogQuery: invalid data type. Do not pass on");
                break;
            case eDataTypeDate: {
                QDateTime const date = dateValue(value);
                // Sent as whole seconds since the epoch in UTC, so the moment one day after it
                // becomes "86400". A value that gives no valid date leaves the text empty, and its
                // entry is still added.
                if (date.isValid())
                    text = QString::number(date.toSecsSinceEpoch());
                break;
            }
            case eDataTypeUnqueryable:
                break;
            default:
                if (term.dataType <= eDataTypeIgnored)
                    text = value.toString();
                break;
            }
            item.set(KEY_FIELD_VALUE, text, XmlList::eSetCreate);
        }
    }
    moFilter.set(KEY_SEARCH_ITEM, item, XmlList::eSetCreate);
}
