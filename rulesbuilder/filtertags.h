#ifndef RULESBUILDER_FILTERTAGS_H
#define RULESBUILDER_FILTERTAGS_H

#include <QList>
#include <QString>

#include <memory>
#include <vector>

class Compiler;
class Policy;

// One reservation of filter tags for a policy in one comms mode, with the
// checksums of the work files it was issued for.
struct PolicyTagRange {
    QString msName;
    QString msFileName;
    quint32 muiMode = 0;
    quint32 muiFirst = 0;
    quint32 muiCount = 0;
    quint32 muiAllocated = 0;
    quint32 muiFileCrc = 0;
    QList<quint32> mtClassificationCrcs;
    QList<quint32> mtOperationCrcs;
};

// The table of filter-tag reservations of one compile. Loaded from the tag
// file the previous compile left ("filtertags.frt"), it gives each policy its
// old range while the policy's name, comms mode and classifications are
// unchanged, or a new one, and is saved at the end of a successful compile.
// It also carries the highest replay stream identifier issued so far.
//
// Invariants: the records are ordered by (name as UTF-16 code units, mode),
// records of equal keys oldest first; nextTag() is at least 1 and not below
// the end (first + count) of any record, so no tag is issued twice and tag 0
// never. Single-threaded, as the compiler.
class FilterTags {
public:
    static inline QString const VERSION = QStringLiteral("2.0");

    FilterTags(quint32 compileTime, Compiler* compiler);
    ~FilterTags();

    bool initTags(QString const& path);
    bool issueTags(QList<Policy*> const& policies);
    bool issuePolicyTags(Policy& policy);
    // Position of the reusable record for the policy; recordCount() when none.
    int findOldPolicyTags(Policy const& policy) const;
    // Writes the table to a temporary file beside path and renames it.
    bool saveTags(QString const& path);

    void error(QString const& text) const;
    void warning(QString const& text) const;

    // The time that names the new rule set; once a table is loaded, later
    // than the time of the set it came from.
    quint32 compileTime() const { return muiCompileTime; }
    quint32 nextTag() const { return muiNextTag; }
    quint32& maxReplayId() { return muiMaxReplayId; }
    quint32 maxReplayId() const { return muiMaxReplayId; }
    QString const& fileName() const { return msFileName; }
    int recordCount() const { return static_cast<int>(mtTags.size()); }
    PolicyTagRange const& record(int index) const { return *mtTags.at(static_cast<std::size_t>(index)); }

    // The highest "ReplayId" of the replay rules in the node folders of a
    // rules folder; 0 when there is none.
    static quint32 highestReplayId(QString const& rulesFolder);

private:
    FilterTags(FilterTags const&) = delete;
    FilterTags& operator=(FilterTags const&) = delete;

    using Records = std::vector<std::unique_ptr<PolicyTagRange>>;
    // The first position whose key is greater than the key, and the first
    // whose key is not less.
    Records::const_iterator upperBound(QString const& name, quint32 mode) const;
    Records::const_iterator lowerBound(QString const& name, quint32 mode) const;

    Compiler* mpoCompiler;
    QString msFileName;
    quint32 muiCompileTime;
    quint32 muiNextTag;
    Records mtTags;
    quint32 muiMaxReplayId;
};

#endif
