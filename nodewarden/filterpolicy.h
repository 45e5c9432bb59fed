#ifndef NODEWARDEN_FILTERPOLICY_H
#define NODEWARDEN_FILTERPOLICY_H

#include <QList>
#include <QString>
#include <QStringList>
#include <QTextStream>

namespace Quarn {
class UserIds;
}
class ApplicationList;
class MacroList;

// One policy of a node's filter-rules file while the node rewrites the file
// for itself: account names become security identifiers, path macros the
// node's paths and applications their directories and file names, with extra
// rule ids taken from the policy's own range. Unknown names, a rule id outside
// the range and an exhausted range are logged once per policy. The macro,
// account and application services belong to the caller and outlive the
// policy; a policy is not copied (its rules point back at it).
class FilterPolicy {
public:
    // One rule of the policy: its id, the include and exclude paths and
    // applications, and every other line, names already resolved.
    class Rule {
    public:
        Rule(MacroList const& macros, Quarn::UserIds& userIds, ApplicationList const& applications);

        void addLine(QString const& line);
        void write(QTextStream& stream) const;
        void clear();
        // "[id]", the include paths and the exclude paths, each ordered by
        // depth, the lines as given, then an empty line.
        static void writeRule(QTextStream& stream, unsigned id, QStringList const& includePaths,
                              QStringList const& excludePaths, QStringList const& lines);

        bool mbValid;
        unsigned muiId;
        QStringList mtIncludePaths;
        QStringList mtExcludePaths;
        QStringList mtIncludeApps;
        QStringList mtExcludeApps;
        QStringList mtLines;
        MacroList const* mpoMacros;
        Quarn::UserIds* mpoUserIds;
        ApplicationList const* mpoApplications;
        FilterPolicy* mpoPolicy;

    private:
        void addAccountLine(QString const& line, qsizetype keyAt, QString const& key, bool group,
                            void (FilterPolicy::*report)(QString const&));
        void addPathLine(QString const& line, qsizetype keyAt, QString const& key);
    };

    FilterPolicy(QString const& title, MacroList const& macros, Quarn::UserIds& userIds, ApplicationList const& applications);
    FilterPolicy(FilterPolicy const&) = delete;
    FilterPolicy& operator=(FilterPolicy const&) = delete;

    // Rewrites a filter-rules body (the lines after the first) from in to out.
    static void rewriteBody(QTextStream& in, QTextStream& out, MacroList const& macros, Quarn::UserIds& userIds,
                            ApplicationList const& applications);

    void setTitle(QString const& line);
    void startRule(unsigned id);
    void endRule();
    void clear();
    void addLine(QString const& line) { moRule.addLine(line); }
    void write(QTextStream& stream) const;
    unsigned allocateRuleId();

    void reportUnknownUser(QString const& name);
    void reportUnknownGroup(QString const& name);
    void reportUnknownOwner(QString const& name);
    void reportUnknownMacro(QString const& name);
    void reportUnknownApplication(QString const& name);

    QString msTitle;
    QString msName;
    unsigned muiLowerLimit;
    unsigned muiUpperLimit;
    unsigned muiLastId;
    Rule moRule;
    QList<Rule> mtRules;
    QStringList mtUnknownUsers;
    QStringList mtUnknownGroups;
    QStringList mtUnknownOwners;
    QStringList mtUnknownMacros;
    QStringList mtUnknownApplications;
    bool mbIdConflictReported;
    bool mbFullReported;
};

#endif
