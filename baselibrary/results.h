#ifndef QUARN_RESULTS_H
#define QUARN_RESULTS_H

#include "baselibrary/lucenecomm.h"
#include "baselibrary/packbuffer.h"

#include <QList>
#include <QString>

#include <boost/shared_ptr.hpp>

namespace Quarn {

// A table of results, each an ordered list of named text fields (names may
// repeat), handed between processes in packed form: the result count, then
// per result its field count and each field's name and value. Search-server
// replies pack straight into the same form, one result per reply.
//
// Value classes: copies share their lists until one changes. Unpacking checks
// every count and length against the bytes that are there; it stops at the
// first value missing or cut short, keeping the results read completely.
// No locks: a table is filled by one thread and handed over whole.
class Results {
public:
    class Field {
    public:
        Field(QString const& name, QString const& value) : msName(name), msValue(value) {}

        QString const& name() const { return msName; }
        QString const& value() const { return msValue; }

    private:
        QString msName;
        QString msValue;
    };

    class Result {
    public:
        typedef QList<Field> FieldList;

        Result() = default;

        void add(QString const& name, QString const& value);
        void add(QString const& name, int value);
        void add(QString const& name, unsigned int value);
        void add(QString const& name, long long value);
        void add(QString const& name, unsigned long long value);
        void clear() { mtFields.clear(); }

        unsigned int fieldCount() const { return static_cast<unsigned int>(mtFields.size()); }
        FieldList const& fieldList() const { return mtFields; }
        FieldList::const_iterator begin() const { return mtFields.constBegin(); }
        FieldList::const_iterator end() const { return mtFields.constEnd(); }

        // The first field of that name; empty, with *ok set to false, when
        // there is none (*ok is left alone on success).
        QString value(bool* ok, QString const& name) const;

    private:
        FieldList mtFields;
    };

    typedef QList<Result> ResultList;

    Results() = default;

    void add(Result const& result) { mtResults.append(result); }
    void clear() { mtResults.clear(); }
    unsigned int resultCount() const { return static_cast<unsigned int>(mtResults.size()); }
    ResultList const& resultList() const { return mtResults; }
    ResultList::const_iterator begin() const { return mtResults.constBegin(); }
    ResultList::const_iterator end() const { return mtResults.constEnd(); }

    void pack(PackBuffer& buffer) const;
    // Each reply as one result of its field clauses with two values or more.
    static void pack(PackBuffer& buffer, QList<LuceneComm::Reply> const& replies);
    // The packed form without size word; empty with no results.
    boost::shared_ptr<Buffer> pack();

    bool unpack(UnpackBuffer& buffer);
    bool unpack(boost::shared_ptr<Buffer> const& data);

private:
    ResultList mtResults;
    PackBuffer moPackBuffer;
};

} // namespace Quarn

#endif
