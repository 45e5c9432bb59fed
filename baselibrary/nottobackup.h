#ifndef QUARN_NOTTOBACKUP_H
#define QUARN_NOTTOBACKUP_H

#include "baselibrary/xmllist.h"

#include <QChar>
#include <QHash>
#include <QList>
#include <QPair>
#include <QRegularExpression>
#include <QSharedDataPointer>
#include <QString>
#include <QStringList>

#include <boost/shared_ptr.hpp>

namespace Quarn {

class Trace;

// The never-protect list: files and directories the suite never protects.
//
// The static side collects the list on the machine that holds the data, as a
// details list (an XmlList with "OSType", "NotToBackup", "NotToSnapshot" and
// "WriterNotToSnapshot") built from the registry's backup-exclusion lists and
// nottobackup.cfg; it keeps no state between calls.
//
// An object turns a details list into a matcher and rates files and
// directories: eNothing, eExclude or eLiveOnly, the larger value winning. A
// Linux details list matches with "/" and case-sensitively; a Windows one with
// "\" and without regard to case; any other matches nothing. Each location
// becomes an Operation (its directory relative to the volume, plain or a glob
// pattern) holding expressions over file names and at most one expression
// over the directory itself. Operation lists are kept sorted by path.
// Copies share their data until one of them loads another details list;
// queries never change the object.
class NotToBackup {
public:
    enum OpType { eIgnore = -1, eNothing = 0, eExclude = 1, eLiveOnly = 2 };

    // A rule over names: its type, the regular expression a name must contain
    // a match of, and whether it also applies in deeper directories.
    class Expression {
    public:
        Expression(OpType type, QString const& pattern, Qt::CaseSensitivity sensitivity, bool recurse);

        OpType type() const { return meType; }
        bool recurse() const { return mbRecurse; }
        QString pattern() const { return moExpression.pattern(); }
        bool accepts(QString const& name) const;

    private:
        friend class NotToBackup;
        OpType meType;
        QRegularExpression moExpression;
        bool mbRecurse;
    };
    using ExpressionPtr = boost::shared_ptr<Expression>;

    // The file expressions that apply to the names directly inside one
    // directory, each with whether its location matched only part of the
    // directory.
    class Expressions {
    public:
        void expression(ExpressionPtr const& expression, bool partial);
        OpType opType(QString const& name) const;
        void display() const;
        int size() const { return static_cast<int>(mtExpressions.size()); }

    private:
        QList<QPair<ExpressionPtr, bool>> mtExpressions;
    };

    // One location of the list.
    class Operation {
    public:
        Operation(QString const& path, QChar delimiter, Qt::CaseSensitivity sensitivity, bool pattern,
                  QStringList const& components);

        QString const& path() const { return msPath; }
        bool isPattern() const { return mbPattern; }
        // Whether the location covers directory (relative to its volume,
        // ending in the delimiter, empty for the root); partial when it covers
        // only its beginning.
        bool matches(QString const& directory, bool& partial) const;

    private:
        friend class NotToBackup;
        QString msPath;
        QRegularExpression moExpression;
        QList<ExpressionPtr> mtFileExpressions;
        ExpressionPtr mpoDirectoryExpression;
        QChar moDelimiter;
        Qt::CaseSensitivity meSensitivity;
        bool mbPattern;
    };

    NotToBackup();
    explicit NotToBackup(XmlList const& details);
    NotToBackup(NotToBackup const& other);
    NotToBackup& operator=(NotToBackup const& other);
    ~NotToBackup();

    // Loads a details list, replacing everything loaded before. A list
    // without "WriterNotToSnapshot" keeps the writer entries in force.
    void details(XmlList const& details);
    XmlList const& currentDetails() const;
    QChar delimiter() const;

    OpType fileOpType(QString const& path) const;
    OpType fileOpType(QString const& directory, QString const& name) const;
    OpType fileOpType(QString const& volume, QString const& directory, QString const& name) const;

    OpType directoryOpType(QString const& path) const;
    OpType directoryOpType(QString const& volume, QString const& directory) const;
    // components[0] is the volume: the text before the first delimiter ("" for
    // a Linux absolute path).
    OpType directoryOpType(QStringList const& components) const;

    // Appends to out the file expressions that apply to names directly inside
    // the directory given by components; true when any apply there or a
    // location lies further down.
    bool expressions(Expressions& out, QStringList const& components) const;

    // The details list of this machine.
    static XmlList details();
    // Entry lists for "WriterNotToSnapshot" from a list of exclusion paths.
    static XmlList otherDetails(XmlList const& list);

private:
    class Data;

    static void setupSystem(QString& family, QStringList& profiles, QStringList& temporaries);
    static void enumerateKey(QStringList const& profiles, QStringList const& temporaries, XmlList& entries,
                             QList<QStringList> const& values);
    // One exclusion path each: a " /s" suffix recurses, and a recursive
    // "<delimiter>*" also adds a directory entry.
    static void addPaths(QStringList const& profiles, QStringList const& temporaries, XmlList& entries,
                         QStringList const& paths);
    static void addValue(OpType type, QString const& path, QStringList const& profiles,
                         QStringList const& temporaries, XmlList& entries, bool recurse, bool directory,
                         bool pattern);
    static void addValue(OpType type, QString const& path, XmlList& entries, bool recurse, bool directory,
                         bool pattern);

    void addOperation(OpType type, QList<Operation>& list, QStringList& components, bool recurse, bool pattern,
                      bool directory);
    bool parseLocation(QString const& path, QList<Operation>*& target, QStringList& components);
    OpType fileOpType(QList<Operation> const& list, QString const& directory, QString const& name,
                      OpType result) const;
    OpType directoryOpType(QList<Operation> const& list, QString const& directory, OpType result) const;
    bool expressions(QList<Operation> const& list, Expressions& out, QString const& directory) const;
    QList<Operation> const* volumeOperations(QString const& volume) const;
    void display(QList<Operation> const& list) const;

    QSharedDataPointer<Data> mpoData;
};

Trace& operator<<(Trace& trace, NotToBackup::OpType type);

} // namespace Quarn

#endif
