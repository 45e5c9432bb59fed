#ifndef QUARN_LOGKEEPER_FLATFILTER_H
#define QUARN_LOGKEEPER_FLATFILTER_H

#include "baselibrary/xmllist.h"
#include "ui/querywriter.h"

#include <QDateTime>
#include <QList>
#include <QString>

// The flat filter that command-line viewers send beside the console's list
// form: the texts "FromNumber", "ToNumber", "FromDate", "ToDate", "Source",
// "Category", "Level" (empty: no bound) and the bool "UnackLogsOnly", turned
// into the query terms the list form gives. A body that carries the list
// form ("LogFilter") is never read as a flat one.
//
// Bounds are inclusive. Numbers are decimal; a date is "yyyy-MM-dd" (the
// whole local day), "yyyy-MM-ddThh:mm:ss", "yyyy-MM-dd hh:mm:ss" or the 14
// digits "yyyyMMddhhmmss", all local time. The level keeps records of that
// level and above; a source without an at sign is a node name. A text that
// cannot be read adds no term (nothing is guessed at).
class FlatFilter {
public:
    // Whether the body is a flat filter: no list form, and one of its items.
    static bool isFlat(Quarn::XmlList const& body);
    static QList<QueryTerm> terms(Quarn::XmlList const& body);

    // The local time of a date text; invalid when it cannot be read. The
    // upper bound of a day alone is its last second.
    static QDateTime date(QString const& text, bool upper);
};

#endif
