#include "logkeeper/flatfilter.h"

#include "logkeeper/logfields.h"
#include "logkeeper/logkeepermessages.h"

#include <QDate>
#include <QStringList>

namespace {

QString const ITEM_LOG_FILTER = QStringLiteral("LogFilter");
QString const ITEM_TO_DATE = QStringLiteral("ToDate");
QString const ITEM_SOURCE = QStringLiteral("Source");
QString const ITEM_CATEGORY = QStringLiteral("Category");
QString const ITEM_LEVEL = QStringLiteral("Level");
unsigned int const HIGHEST_LEVEL = 4;

QString text(Quarn::XmlList const& body, QString const& name)
{
    QString value;
    body.get(value, name);
    return value.trimmed();
}

QueryTerm term(QString const& field, int dataType, QueryComparatorE comparator, QVariant const& value)
{
    QueryTerm made;
    made.luceneName = field;
    made.dataType = dataType;
    made.comparator = comparator;
    made.value = value;
    return made;
}

bool addNumber(QList<QueryTerm>& terms, Quarn::XmlList const& body, QString const& name, QueryComparatorE comparator)
{
    QString const value = text(body, name);
    bool ok = false;
    unsigned long long const number = value.toULongLong(&ok);
    if (!ok)
        return false;
    terms.append(term(LogFields::SEQUENCE_NUMBER, eDataTypeSize, comparator, QString::number(number)));
    return true;
}

} // namespace

bool FlatFilter::isFlat(Quarn::XmlList const& body)
{
    if (!body.first(ITEM_LOG_FILTER).isNull())
        return false;
    for (QString const& name : {LogKeeperMessages::ITEM_FROM_NUMBER, LogKeeperMessages::ITEM_TO_NUMBER,
                                LogKeeperMessages::ITEM_FROM_DATE, ITEM_TO_DATE, ITEM_SOURCE, ITEM_CATEGORY,
                                ITEM_LEVEL, LogKeeperMessages::ITEM_UNACK_LOGS_ONLY}) {
        if (!body.first(name).isNull())
            return true;
    }
    return false;
}

QDateTime FlatFilter::date(QString const& text, bool upper)
{
    QString const value = text.trimmed();
    QDate const day = QDate::fromString(value, QStringLiteral("yyyy-MM-dd"));
    if (day.isValid() && value.size() == 10)
        return upper ? day.addDays(1).startOfDay().addSecs(-1) : day.startOfDay();
    for (QString const& format : {QStringLiteral("yyyy-MM-ddTHH:mm:ss"), QStringLiteral("yyyy-MM-dd HH:mm:ss"),
                                  QStringLiteral("yyyyMMddHHmmss")}) {
        QDateTime const time = QDateTime::fromString(value, format);
        if (time.isValid())
            return time;
    }
    return QDateTime();
}

QList<QueryTerm> FlatFilter::terms(Quarn::XmlList const& body)
{
    QList<QueryTerm> terms;
    addNumber(terms, body, LogKeeperMessages::ITEM_FROM_NUMBER, eComparatorGreater);
    addNumber(terms, body, LogKeeperMessages::ITEM_TO_NUMBER, eComparatorLess);
    QDateTime const from = date(text(body, LogKeeperMessages::ITEM_FROM_DATE), false);
    if (from.isValid())
        terms.append(term(LogFields::MASTER_DATE, eDataTypeDate, eComparatorGreater, from));
    QDateTime const to = date(text(body, ITEM_TO_DATE), true);
    if (to.isValid())
        terms.append(term(LogFields::MASTER_DATE, eDataTypeDate, eComparatorLess, to));
    QString const source = text(body, ITEM_SOURCE);
    if (!source.isEmpty()) {
        if (source.contains(QLatin1Char('@')))
            terms.append(term(LogFields::SOURCE, eDataTypeMachine, eComparatorEqual, source));
        else
            terms.append(term(LogFields::SOURCE, eDataTypeMachine, eComparatorStartsWith, source + QLatin1Char('@')));
    }
    QString const category = text(body, ITEM_CATEGORY);
    if (!category.isEmpty())
        terms.append(term(LogFields::CATEGORY, eDataTypeString, eComparatorEqual, category));
    bool ok = false;
    unsigned int const level = text(body, ITEM_LEVEL).toUInt(&ok);
    if (ok) {
        // The levels run from 1 to 4; the field is matched by its text.
        QStringList levels;
        for (unsigned int value = level; value <= HIGHEST_LEVEL; ++value)
            levels.append(QString::number(value));
        if (levels.isEmpty())
            levels.append(QString::number(level));
        terms.append(term(LogFields::LEVEL, eDataTypeValueList, eComparatorEqual, levels));
    }
    bool unacknowledged = false;
    if (body.get(unacknowledged, LogKeeperMessages::ITEM_UNACK_LOGS_ONLY) && unacknowledged)
        terms.append(term(LogFields::ACKED, eDataTypeString, eComparatorEqual, QStringLiteral("0")));
    return terms;
}
