#ifndef REPLICATION_REPOSITORY_VERSIONINGRULES_H
#define REPLICATION_REPOSITORY_VERSIONINGRULES_H

#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

namespace Quarn {
class XmlList;
}

class DisRules;
class RepositoryStream;

// What a sink's rules say about keeping versions and taking policy
// snapshots, built whole from one rule set and one stream and never changed
// after: the rule ids whose changes are versioned, the backup and CDP
// operations by a policy's first rule id, the version suppression patterns of
// "version-suppression.cfg" and the file-name endings kept out of
// deduplication.
//
// A sink publishes a new set by swapping its pointer, so a reader on another
// thread (the resynchronisation receiver) always sees one whole set.
class VersioningRules {
public:
    using Pointer = std::shared_ptr<VersioningRules const>;
    using PolicyMap = QHash<std::uint32_t, QSet<std::uint32_t>>;

    static inline QString const SUPPRESSION_FILE = QStringLiteral("version-suppression.cfg");

    // Empty: nothing versioned, no policies, everything deduplicated.
    explicit VersioningRules(Qt::CaseSensitivity dedupCase = Qt::CaseInsensitive);

    // The tables of the stream's policies under those rules. Patterns and
    // suffix comparisons follow the two case rules given (the store's for
    // the patterns, the sink's for the suffixes).
    static Pointer build(DisRules const& rules, RepositoryStream const& stream, Quarn::XmlList const& suppressions,
                         Qt::CaseSensitivity patternCase, Qt::CaseSensitivity dedupCase);

    // Adds the "File" patterns of the "SuppressedFiles" list of a
    // "version-suppression.cfg" list; a pattern that does not compile is
    // logged and skipped.
    void addSuppressions(Quarn::XmlList const& file, Qt::CaseSensitivity patternCase);
    // One pattern; false (nothing added) when it does not compile.
    bool addSuppression(QString const& pattern, Qt::CaseSensitivity patternCase);
    // Suffixes with their leading stars removed; empty ones dropped.
    void setDedupExclusions(QStringList const& entries);
    void addPolicies(DisRules const& rules, RepositoryStream const& stream);

    // Keeps of the rule ids those that version the file at path; true when
    // any is left. The root (empty path) and suppressed names keep none.
    bool versionedRules(QList<std::uint32_t>& rules, QStringList const& path) const;
    bool dedupAllowed(QStringList const& path) const;
    // Whether (rule, operation) is a backup (isBackup true) or a CDP
    // (isBackup false) operation of this stream.
    bool policy(bool& isBackup, std::uint32_t rule, std::uint32_t operation) const;
    bool hasPolicies() const { return !mtBackup.isEmpty() || !mtCdp.isEmpty(); }

    QSet<std::uint32_t> const& versioned() const { return mtVersioned; }
    PolicyMap const& backupPolicies() const { return mtBackup; }
    PolicyMap const& cdpPolicies() const { return mtCdp; }
    QList<QRegularExpression> const& suppressions() const { return mtSuppressions; }
    QStringList const& dedupExclusions() const { return mtDedupExclusions; }
    Qt::CaseSensitivity dedupCase() const { return meDedupCase; }

    void trace() const;

private:
    QSet<std::uint32_t> mtVersioned;
    PolicyMap mtBackup;
    PolicyMap mtCdp;
    QList<QRegularExpression> mtSuppressions;
    QStringList mtDedupExclusions;
    Qt::CaseSensitivity meDedupCase;
};

#endif
