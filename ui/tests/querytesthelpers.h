/*
 * Builds the inputs that the query and recovery tests feed to the code under test, and captures
 * what that code traces. A Field turns into an XmlList through toList(), and writeFieldFile()
 * gathers such lists into one file whose path a test passes to a field-data constructor, so the
 * definitions pass through the real reader. The temporary directory belongs to the caller and must
 * outlive the use of paths made in it. TraceCapture is the one part with state: it holds an open
 * trace file that text() and count() read back.
 */
#ifndef QUARN_UI_TESTS_QUERYTESTHELPERS_H
#define QUARN_UI_TESTS_QUERYTESTHELPERS_H

// Helpers of the query-class tests: terms, field-definition files written
// into a temporary directory, and a text trace of the application module.
#include "ui/querybuilderfielddata.h"
#include "ui/querywriter.h"

#include "baselibrary/lucenecomm.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"
// Also shows texts as texts in failures.
#include "baselibrary/tests/lucenetest.h"
#include "baselibrary/tests/tracetesthelpers.h"

#include <QFile>
#include <QPair>
#include <QTemporaryDir>
#include <QVariant>

#include <gtest/gtest.h>

#include <ostream>

namespace QueryTest {

inline QueryTerm term(QString const& name, int dataType, QueryComparatorE comparator, QVariant const& value,
                      bool isDefault = false)
{
    // The term is filled member by member and given back by value, so a test may change its copy
    // freely before adding it to a writer.
    QueryTerm t;
    t.luceneName = name;
    // Both names are the same here. Terms read through a field file differ, since toList() gives
    // the field F6 the display name "Field F6".
    t.displayName = name;
    t.dataType = dataType;
    t.comparator = comparator;
    t.value = value;
    t.isDefault = isDefault;
    return t;
}

// The items of one "MdsField" of a field-definition file.
struct Field {
    // The tests give their fields positive ids, because a saved query's term with field id 0 is
    // skipped on reading.
    int id = 0;
    QString name;
    int dataType = eDataTypeString;
    bool searchable = true;
    bool displayable = true;
    bool received = true;
    bool compulsory = false;
    // Value lists: (name, data) pairs in file order.
    QList<QPair<QString, QString>> values;

    // eSetCreate adds a further item even where one of that name exists, which the repeated
    // "Value" and "MdsField" items depend on.
    Quarn::XmlList toList() const
    {
        using Quarn::XmlList;
        XmlList list;
        list.set(QStringLiteral("MdsFieldId"), id, XmlList::eSetCreate);
        list.set(QStringLiteral("LuceneFieldName"), name, XmlList::eSetCreate);
        list.set(QStringLiteral("DataType"), dataType, XmlList::eSetCreate);
        list.set(QStringLiteral("DisplayName"), QStringLiteral("Field ") + name, XmlList::eSetCreate);
        list.set(QStringLiteral("IsSearchable"), searchable, XmlList::eSetCreate);
        list.set(QStringLiteral("IsDisplayable"), displayable, XmlList::eSetCreate);
        list.set(QStringLiteral("IsReceived"), received, XmlList::eSetCreate);
        list.set(QStringLiteral("IsCompulsory"), compulsory, XmlList::eSetCreate);
        list.set(QStringLiteral("Category"), QStringLiteral("General"), XmlList::eSetCreate);
        list.set(QStringLiteral("DefaultComparator"), 2, XmlList::eSetCreate);
        // A field without values gets no "ValidValues" item at all, not an empty list.
        if (!values.isEmpty()) {
            XmlList valid;
            for (auto const& value : values) {
                XmlList one;
                one.set(QStringLiteral("ValueName"), value.first, XmlList::eSetCreate);
                one.set(QStringLiteral("ValueData"), value.second, XmlList::eSetCreate);
                valid.set(QStringLiteral("Value"), one, XmlList::eSetCreate);
            }
            list.set(QStringLiteral("ValidValues"), valid, XmlList::eSetCreate);
        }
        return list;
    }
};

// Writes a field-definition file of the fields, plus any further top-level
// items, and gives its path.
inline QString writeFieldFile(QTemporaryDir const& dir, QString const& name, QList<Field> const& fields,
                              Quarn::XmlList const& extra = Quarn::XmlList())
{
    Quarn::XmlList file;
    for (Field const& field : fields)
        file.set(QStringLiteral("MdsField"), field.toList(), Quarn::XmlList::eSetCreate);
    // Nested lists are copied as lists and everything else as its text, so a number in `extra`
    // arrives in the file as digits.
    for (Quarn::XmlListIterator it = extra.first(); !it.isNull(); it.next()) {
        if (it.type() == Quarn::XmlList::eTypeList)
            file.set(it.name(), it.getXmlList(), Quarn::XmlList::eSetCreate);
        else
            file.set(it.name(), it.getString(), Quarn::XmlList::eSetCreate);
    }
    QString const path = dir.filePath(name);
    // The file is closed when `out` goes out of scope on return, so the data is written out before
    // the caller opens the path.
    QFile out(path);
    // EXPECT rather than ASSERT, since a googletest ASSERT needs a function that returns void.
    // Truncate lets a test write the same name twice.
    EXPECT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // With neither fields nor extra items the list's binary form is empty; an empty root element
    // is written instead, so that the reader still gets a well-formed document.
    out.write(file.toBinary().isEmpty() ? QByteArray("<quarnxmllist>\n</quarnxmllist>\n") : file.toBinary());
    return path;
}

// The log keeper's options of its index fields and tags; other fields are
// words ("A3").
inline Quarn::LuceneComm::FieldOptions logFieldOptions()
{
    Quarn::LuceneComm::FieldOptions options(QStringLiteral("A3"));
    struct Entry {
        char const* name;
        char const* options;
    };
    Entry const fields[] = {{"SequenceNumber", "A1V2N"}, {"MasterDate", "A1V3N"},  {"LocalDate", "A1V3N"},
                            {"Source", "A1"},            {"Category", "A2"},       {"Level", "A1V4"},
                            {"Log", "A4"},               {"Acked", "A1V5"},        {"Attachments", "A1V5"},
                            {"ContextFileList", ""},     {"TokenInfo", ""},        {"Immutable", "A1V5"},
                            {"Historical", "V5"},        {"BuildNumber", ""},      {"ErrorClear", "A4"}};
    for (Entry const& e : fields)
        options.add(QString::fromLatin1(e.name), QString::fromLatin1(e.options));
    // Tags are entered through addTag(), apart from the fields. "Immutable" stands in both tables,
    // so it has to be entered once as each.
    Entry const tags[] = {{"AuditUserAction", "A2"},
                          {"AuditUserName", "A4"},
                          {"AuditProcess", "A2"},
                          {"AuditOpTime", "A1V3N"},
                          {"AuditFileLocation", "A8"},
                          {"AuditFileLocationElements", "A6U"},
                          {"AuditNewFileLocation", "A8"},
                          {"AuditNewFileLocationElements", "A6U"},
                          {"ProxyStoreMachine", "A1"},
                          {"ProxyStoreProcName", "A4"},
                          {"ProxyStoreAction", "A1V4"},
                          {"RestoreInstigator", "A4"},
                          {"GroupName", "A2"},
                          {"GroupNode", "A1"},
                          {"GroupAction", "A1"},
                          {"ProcessName", "A2"},
                          {"ProcessState", "A1"},
                          {"Immutable", "A1V5"}};
    for (Entry const& e : tags)
        options.addTag(QString::fromLatin1(e.name), QString::fromLatin1(e.options));
    return options;
}

// Seconds since 1970 of a local date and time.
inline qint64 localSeconds(int year, int month, int day, int hour = 0, int minute = 0)
{
    // QDateTime takes the date and time in the machine's local zone, so the result varies with it:
    // 1 January 1970 at midnight gives 0 at UTC and -3600 at UTC+1. Compare it with other local
    // times, not with fixed numbers.
    return QDateTime(QDate(year, month, day), QTime(hour, minute)).toSecsSinceEpoch();
}

// A text trace of the application module for the test's lifetime.
class TraceCapture {
public:
    TraceCapture()
    {
        msBase = moDir.filePath(QStringLiteral("trace"));
        EXPECT_TRUE(moTrace.file(msBase, 0, 0, Quarn::Trace::eTraceFileText));
        // The level is set through a static function, so it belongs to the application module as a
        // whole and not to moTrace.
        Quarn::Trace::setLevel(TraceNormal, unsigned(Quarn::eTraceApplication));
    }

    // Reads the file afresh on each call, so a test can check that a message is absent, act, and
    // then look for it again.
    QString text() const
    {
        return TraceTestHelpers::readLines(msBase + QStringLiteral(".tra")).join(QLatin1Char('\n'));
    }

    // Counts occurrences, not lines: a needle found twice in one line counts as 2.
    int count(QString const& needle) const { return static_cast<int>(text().count(needle)); }

private:
    // The order of the members matters. They are destroyed in reverse, so moTrace goes before
    // moDir removes the directory that holds its file.
    QTemporaryDir moDir;
    QString msBase;
    Quarn::Trace moTrace;
};

} // namespace QueryTest

#endif
