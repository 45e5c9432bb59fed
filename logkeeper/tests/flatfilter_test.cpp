// The flat filter of command-line viewers: which bodies are flat, and the
// terms each item gives.

#include "logkeeper/flatfilter.h"

#include "baselibrary/xmllist.h"
#include "baselibrary/xmllistnested.h"

#include <QDate>

#include <gtest/gtest.h>

namespace {

// Sets text values only. Items of another type, such as a list or a boolean, have to be set by the
// test itself.
Quarn::XmlList body(std::initializer_list<std::pair<char const*, char const*>> texts)
{
    Quarn::XmlList list = Quarn::emptyXmlList();
    for (auto const& [name, value] : texts)
        list.set(QString::fromLatin1(name), QString::fromLatin1(value), Quarn::XmlList::eSetCreate);
    return list;
}

// "field comparator type value" of each term, values joined by "|".
QStringList described(QList<QueryTerm> const& terms)
{
    QStringList out;
    for (QueryTerm const& term : terms) {
        // Level terms carry a list and date terms a date and time, so each gets a fixed text form.
        // A FromDate of 2026-03-01 reads "MasterDate 3 2 20260301000000": comparator 3, data type
        // 2, then fourteen digits.
        QString value = term.value.typeId() == QMetaType::QStringList ? term.value.toStringList().join(QLatin1Char('|'))
                        : term.value.typeId() == QMetaType::QDateTime
                            ? term.value.toDateTime().toString(QStringLiteral("yyyyMMddHHmmss"))
                            : term.value.toString();
        out.append(QStringLiteral("%1 %2 %3 %4").arg(term.luceneName).arg(int(term.comparator)).arg(term.dataType).arg(value));
    }
    return out;
}

} // namespace

TEST(FlatFilterTest, ABodyIsFlatOnlyWithoutTheListForm)
{
    EXPECT_FALSE(FlatFilter::isFlat(Quarn::emptyXmlList()));
    EXPECT_TRUE(FlatFilter::isFlat(body({{"Level", "2"}})));
    Quarn::XmlList both = body({{"Category", "Test"}});
    // Even an empty LogFilter list makes the body not flat, though a flat item stands beside it.
    both.set(QStringLiteral("LogFilter"), Quarn::emptyXmlList(), Quarn::XmlList::eSetCreate);
    EXPECT_FALSE(FlatFilter::isFlat(both));
}

TEST(FlatFilterTest, EachItemGivesItsTerm)
{
    // Each expected list is compared whole, so the order and number of terms count too. Lower
    // bounds give comparator 3 and upper bounds 4. A bare day as upper bound reaches 23:59:59,
    // blanks around a number are dropped, and unreadable values such as 5x or month 13 give no
    // term. Level 2 expands to 2, 3 and 4, while 7, above the highest, stands alone.
    struct CaseS {
        char const* mpcName;
        Quarn::XmlList moBody;
        QStringList mtTerms;
    } const cases[] = {
        {"empty texts are no bounds",
         body({{"FromNumber", ""}, {"ToNumber", ""}, {"FromDate", ""}, {"ToDate", ""}, {"Source", ""},
               {"Category", ""}, {"Level", ""}}),
         {}},
        {"sequence bounds", body({{"FromNumber", "5"}, {"ToNumber", " 12 "}}),
         {"SequenceNumber 3 6 5", "SequenceNumber 4 6 12"}},
        {"a number that is none adds nothing", body({{"FromNumber", "5x"}, {"ToNumber", "-1"}}), {}},
        {"a day from its start to its last second", body({{"FromDate", "2026-03-01"}, {"ToDate", "2026-03-02"}}),
         {"MasterDate 3 2 20260301000000", "MasterDate 4 2 20260302235959"}},
        {"times in three forms",
         body({{"FromDate", "2026-03-01T10:20:30"}, {"ToDate", "20260302112233"}}),
         {"MasterDate 3 2 20260301102030", "MasterDate 4 2 20260302112233"}},
        {"a date that is none adds nothing", body({{"FromDate", "yesterday"}, {"ToDate", "2026-13-01"}}), {}},
        {"a node name", body({{"Source", "web"}}), {"Source 5 4 web@"}},
        {"a whole machine name", body({{"Source", "web@0001"}}), {"Source 1 4 web@0001"}},
        {"category", body({{"Category", "Test"}}), {"Category 1 1 Test"}},
        {"level and above", body({{"Level", "2"}}), {"Level 1 8 2|3|4"}},
        {"every level", body({{"Level", "0"}}), {"Level 1 8 0|1|2|3|4"}},
        {"a level above the highest", body({{"Level", "7"}}), {"Level 1 8 7"}},
    };
    // The case's name is printed on a mismatch, since all cases share this one line.
    for (CaseS const& c : cases)
        EXPECT_EQ(described(FlatFilter::terms(c.moBody)), c.mtTerms) << c.mpcName;

    // UnackLogsOnly is a boolean, which body cannot set, so it is tested outside the table.
    Quarn::XmlList unacknowledged = Quarn::emptyXmlList();
    unacknowledged.set(QStringLiteral("UnackLogsOnly"), true, Quarn::XmlList::eSetCreate);
    EXPECT_EQ(described(FlatFilter::terms(unacknowledged)), QStringList{QStringLiteral("Acked 1 1 0")});
    // Switched off, the item gives no term at all, rather than one asking for acknowledged
    // records.
    unacknowledged.set(QStringLiteral("UnackLogsOnly"), false, Quarn::XmlList::eSetModify);
    EXPECT_TRUE(FlatFilter::terms(unacknowledged).isEmpty());
}
