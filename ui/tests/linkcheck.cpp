// A program that links the query classes and nothing of the console, as the
// log keeper does: it writes one search and one log filter and checks them.
#include "ui/logfielddata.h"
#include "ui/logquerywriter.h"
#include "ui/lucenequerywriter.h"

#include <cstdio>

namespace {

// Fills in the four values a writer needs for a text term. The name goes into luceneName alone, so
// displayName keeps its default.
QueryTerm term(char const* name, QueryComparatorE comparator, char const* value)
{
    QueryTerm t;
    t.luceneName = QString::fromLatin1(name);
    t.dataType = eDataTypeString;
    t.comparator = comparator;
    t.value = QString::fromLatin1(value);
    return t;
}

// Gives either writer the same three terms after a reset. Two equal tests on Source stand before
// one unequal test on Category, so the output shows how terms are grouped.
template <typename Writer> void addExample(Writer& writer)
{
    writer.reset();
    writer.addTerm(term("Source", eComparatorEqual, "alpha"));
    writer.addTerm(term("Source", eComparatorEqual, "beta"));
    writer.addTerm(term("Category", eComparatorNotEqual, "Audit"));
}

} // namespace

int main()
{
    // The terms carry their own names, types and comparators, so no real field file is needed
    // here.
    FieldDataPtr const fields(new LogFieldData(QStringLiteral("/nonexistent/logfields.cfg")));

    LuceneQueryWriter search;
    addExample(search);
    search.maximumResults(500);
    search.setReturnFields({QStringLiteral("Source")});
    search.writeTerms(fields);
    search.createCommand();
    // Source's two values share the Expr(S) group, Category has its own Expr(N), and the last
    // Expr(E) closes Expr(M). The limit of 500 comes out as M500.
    QString const expected = QStringLiteral(
        ",Expr(M),Expr(S),Fd(\"Source\",\"alpha\"),Fd(\"Source\",\"beta\"),Expr(E),Expr(N),Fd(\"Category\","
        "\"Audit\"),Expr(E),Expr(E),Re(P100M500,\"Source\")");
    if (search.toString() != expected || search.termsWritten() != 3) {
        std::fprintf(stderr, "search: %s\n", qPrintable(search.toString()));
        return 1;
    }

    LogQueryWriter filter;
    addExample(filter);
    filter.setMaximumResults(500);
    filter.writeTerms(fields);
    filter.createCommand();
    // Only the number of entries is compared; the text is printed just to explain a failure.
    if (filter.toXml().size() != 4) {
        std::fprintf(stderr, "filter: %s\n", filter.toXml().toBinary().constData());
        return 1;
    }
    std::printf("query classes linked without widgets\n");
    return 0;
}
