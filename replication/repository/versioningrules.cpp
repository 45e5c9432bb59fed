/*
 * Answers three questions for a repository stream: which of the rules that matched a file call for
 * a version, whether a file may be deduplicated, and whether a policy's operation is a backup or
 * continuous protection. build fills a new object from the stream's settings, the suppression list
 * and the policies, and traces the result. The queries are const and look only at those collected
 * sets, so a change of configuration needs a new object.
 */
#include "replication/repository/versioningrules.h"

#include "replication/repository/repositorytrace.h"

#include "replication/common/disdataop.h"
#include "replication/common/dispolicyinfo.h"
#include "replication/common/disrules.h"
#include "replication/common/disstream.h"

#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/xmllist.h"

namespace {

// The suppression list is a group of this name holding one string item per pattern.
QString const SUPPRESSED_FILES = QStringLiteral("SuppressedFiles");
QString const FILE_ITEM = QStringLiteral("File");
QString const REPOSITORY = QStringLiteral("Repository");

// Each key is the first rule of a policy, and its value is the set of that policy's operation ids.
void tracePolicies(char const* begin, char const* end, VersioningRules::PolicyMap const& map)
{
    REPOSITORY_TRACE(TraceNormal, << begin);
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        REPOSITORY_TRACE(TraceNormal, << "Begin" << it.key() << "DataOps");
        for (std::uint32_t operation : it.value())
            REPOSITORY_TRACE(TraceNormal, << operation);
    }
    REPOSITORY_TRACE(TraceNormal, << end);
}

} // namespace

// The case rule for deduplication is kept because it is applied at each comparison. The one for
// suppression patterns is built into each expression instead.
VersioningRules::VersioningRules(Qt::CaseSensitivity dedupCase) : meDedupCase(dedupCase) {}

VersioningRules::Pointer VersioningRules::build(DisRules const& rules, RepositoryStream const& stream,
                                                Quarn::XmlList const& suppressions, Qt::CaseSensitivity patternCase,
                                                Qt::CaseSensitivity dedupCase)
{
    auto result = std::make_shared<VersioningRules>(dedupCase);
    result->setDedupExclusions(stream.dedupExcludeFiles());
    result->addSuppressions(suppressions, patternCase);
    result->addPolicies(rules, stream);
    result->trace();
    return result;
}

// Turns wildcard entries into plain suffixes: "*.zip" becomes ".zip". Stars further in are kept
// and compared literally. Each call replaces the earlier list. The loop takes each entry by value
// because it is shortened in place.
void VersioningRules::setDedupExclusions(QStringList const& entries)
{
    mtDedupExclusions.clear();
    for (QString entry : entries) {
        while (entry.startsWith(QLatin1Char('*')))
            entry.remove(0, 1);
        // An entry made up of stars alone ends up empty. Every name ends in an empty suffix, so
        // keeping it would switch off deduplication for all files.
        if (entry.isEmpty())
            continue;
        REPOSITORY_TRACE(TraceNormal, << "Do not dedup files ending in" << entry);
        mtDedupExclusions.append(entry);
    }
}

// Patterns are regular expressions, not wildcards: "\.tmp$" is accepted, while "*.tmp" is invalid
// because its star has nothing to repeat. An invalid pattern is reported and left out, and the
// ones already added stay in force.
bool VersioningRules::addSuppression(QString const& pattern, Qt::CaseSensitivity patternCase)
{
    QRegularExpression expression(pattern, patternCase == Qt::CaseInsensitive
                                               ? QRegularExpression::CaseInsensitiveOption
                                               : QRegularExpression::NoPatternOption);
    if (!expression.isValid()) {
        REPOSITORY_TRACE(TraceAlways, << "Invalid version suppression pattern" << pattern << "at"
                                      << expression.patternErrorOffset() << expression.errorString());
        Quarn::Log* const log = Quarn::Context::logging();
        // Logging may not be set up, in which case the trace above is the only report.
        if (log != nullptr) {
            log->initialiseMessage(REPOSITORY, eLogLevelWarning, Quarn::Log::Attributes())
                << QStringLiteral("The version suppression pattern '%1s' in %2s is not valid and is ignored: %3s")
                << pattern << SUPPRESSION_FILE << expression.errorString();
            log->sendMessage();
        }
        return false;
    }
    // Compiles the expression now instead of during the first matches, as it is tried against many
    // names.
    expression.optimize();
    mtSuppressions.append(expression);
    return true;
}

void VersioningRules::addSuppressions(Quarn::XmlList const& file, Qt::CaseSensitivity patternCase)
{
    Quarn::XmlList suppressed;
    // Without the group there are no suppressions to add, which is not an error.
    if (!file.get(suppressed, SUPPRESSED_FILES))
        return;
    for (Quarn::XmlListIterator it = suppressed.first(FILE_ITEM); !it.isNull(); it.next(FILE_ITEM)) {
        if (it.type() != Quarn::XmlList::eTypeString)
            continue;
        QString const pattern = it.getString();
        REPOSITORY_TRACE(TraceNormal, << pattern << "To suppress list");
        // The result is not needed: a bad pattern has been reported by then, and the remaining
        // ones must still be added.
        addSuppression(pattern, patternCase);
    }
}

// Sorts the operations the stream selects into the versioned rules, the backup map and the CDP
// map. A policy or operation that the rules do not know is skipped and the rest still count.
void VersioningRules::addPolicies(DisRules const& rules, RepositoryStream const& stream)
{
    QList<PolicySelection> const& policies = stream.policies();
    REPOSITORY_TRACE(TraceNormal, << "Check" << static_cast<int>(policies.size()) << "policies for versions or backups");
    for (PolicySelection const& selection : policies) {
        DisPolicyInfoPtr const policy = rules.policy(selection.msPolicy);
        if (!policy)
            continue;
        REPOSITORY_TRACE(TraceNormal, << "Check" << static_cast<int>(selection.mtDataOps.size())
                                      << "operations for policy" << selection.msPolicy);
        for (unsigned id : selection.mtDataOps) {
            DisDataOpPtr const operation = policy->dataOp(id);
            if (!operation)
                continue;
            DisDataOp::TypeE const type = operation->type();
            REPOSITORY_TRACE(TraceNormal, << "Check DataOp type" << type);
            // A policy covers the rules from its first to its last. The first one also serves as
            // its key in the backup and CDP maps.
            std::uint32_t const first = policy->firstRule();
            switch (type) {
            case DisDataOp::eVersion:
                REPOSITORY_TRACE(TraceNormal, << "Version");
                // The range includes both ends: 10 to 12 adds 10, 11 and 12. The counter is 64
                // bits wide because a 32-bit one would wrap to 0 after 4294967295 and the loop
                // would not end if that were the last rule.
                for (std::uint64_t rule = first; rule <= policy->lastRule(); ++rule) {
                    // A set ignores duplicates anyway; the test keeps a rule shared by several
                    // operations from being traced twice.
                    if (!mtVersioned.contains(static_cast<std::uint32_t>(rule))) {
                        REPOSITORY_TRACE(TraceNormal, << "Add rule" << rule << "to VersionedSet");
                        mtVersioned.insert(static_cast<std::uint32_t>(rule));
                    }
                }
                break;
            case DisDataOp::eBackup:
                REPOSITORY_TRACE(TraceNormal, << "Backup Policy" << first << "DataOp" << id);
                // The entry is made on first use, and further operations of the same policy join
                // its set. The other rules of the policy get no entry, so policy() must be asked
                // with the first one.
                mtBackup[first].insert(id);
                break;
            case DisDataOp::eCdp:
                REPOSITORY_TRACE(TraceNormal, << "Cdp Policy" << first << "DataOp" << id);
                mtCdp[first].insert(id);
                break;
            default:
                break;
            }
        }
    }
}

void VersioningRules::trace() const
{
    // Spares walking both maps when nothing would be written.
    if (Quarn::Trace::getLevel(Quarn::eTraceApplication) < TraceNormal)
        return;
    tracePolicies("Begin Backup Policy", "End Backup Policy", mtBackup);
    tracePolicies("Begin CDP Policy", "End CDP Policy", mtCdp);
    REPOSITORY_TRACE(TraceNormal, << static_cast<int>(mtVersioned.size()) << "rules are versioned");
}

// Narrows the caller's list in place to the versioned rules and tells whether any are left. With
// rules 10 to 12 versioned, the list 10, 20, 12 becomes 10, 12 and the result is true. The root
// directory, which has an empty path, gets no versions.
bool VersioningRules::versionedRules(QList<std::uint32_t>& rules, QStringList const& path) const
{
    if (path.isEmpty()) {
        REPOSITORY_TRACE(TraceDebug, << "Suppress root directory");
        rules.clear();
    } else {
        // Patterns are tried against the last part of the path, so a match on a parent directory's
        // name does not suppress the files below it.
        QString const& name = path.last();
        bool suppressed = false;
        for (QRegularExpression const& pattern : mtSuppressions) {
            // The match may lie anywhere in the name: "tmp" also suppresses "mytmpfile". A pattern
            // for the whole name needs its own anchors.
            if (pattern.match(name).hasMatch()) {
                REPOSITORY_TRACE(TraceDebug, << "Suppressed version" << name);
                rules.clear();
                suppressed = true;
                break;
            }
        }
        if (!suppressed) {
            // erase returns the position after the removed rule, so the iterator moves on by
            // itself only when a rule is kept.
            for (auto it = rules.begin(); it != rules.end();) {
                if (mtVersioned.contains(*it))
                    ++it;
                else
                    it = rules.erase(it);
            }
        }
    }
    REPOSITORY_TRACE(TraceDebug, << "Matched" << static_cast<int>(rules.size()) << "of"
                                 << static_cast<int>(mtVersioned.size()) << "versioned rules");
    return !rules.isEmpty();
}

// Compares the end of the file name with each suffix. With ".zip" excluded and case ignored,
// "A.ZIP" is refused, while "zip.txt" is allowed. An empty path or an empty list allows
// deduplication.
bool VersioningRules::dedupAllowed(QStringList const& path) const
{
    if (path.isEmpty() || mtDedupExclusions.isEmpty())
        return true;
    QString const& name = path.last();
    for (QString const& suffix : mtDedupExclusions) {
        if (name.endsWith(suffix, meDedupCase))
            return false;
    }
    return true;
}

// Looks up an operation under the policy's first rule. With operation 2 under backup and 3 under
// CDP for rule 10, asking for 10 and 3 returns true with isBackup false. Asking for 10 and 4
// returns false and leaves isBackup as the caller set it, so it must not be read then.
bool VersioningRules::policy(bool& isBackup, std::uint32_t rule, std::uint32_t operation) const
{
    auto const backup = mtBackup.constFind(rule);
    // Backup is tried first, so an operation found in both maps counts as a backup.
    if (backup != mtBackup.cend() && backup.value().contains(operation)) {
        isBackup = true;
        return true;
    }
    // Traced when the rule has no backup entry at all, not when just this operation is missing
    // from its set.
    if (backup == mtBackup.cend())
        REPOSITORY_TRACE(TraceVerbose, << "Am not doing backups for that policy");
    auto const cdp = mtCdp.constFind(rule);
    if (cdp != mtCdp.cend() && cdp.value().contains(operation)) {
        isBackup = false;
        return true;
    }
    if (cdp == mtCdp.cend())
        REPOSITORY_TRACE(TraceVerbose, << "Am not doing CDP for that policy");
    return false;
}
