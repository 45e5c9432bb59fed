/*
 * Rewrites a filter-rules body policy by policy. rewriteBody hands titles, "[id]" headers and rule
 * lines to a FilterPolicy, whose one open rule is filled by addLine and stored by endRule. Account
 * names and path macros are resolved while reading; applications are looked up only on writing,
 * because their extra sets need rule ids above those already read. Stored rules keep a pointer to
 * their policy, for new ids and for the once-per-policy reports, so a policy must stay at one
 * address.
 */
#include "nodewarden/filterpolicy.h"

#include "nodewarden/applicationlist.h"
#include "nodewarden/macrolist.h"

#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/trace.h"
#include "baselibrary/userids.h"
#include "platform/accounts.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace {

QString const TAG = QStringLiteral("Node Manager");
QChar const SEPARATOR = QLatin1Char('/');

// Does nothing when the context has no log. The values are streamed in the order of the
// placeholders, the policy for %1s and then the name for %2s.
void policyLog(LogLevelE level, QString const& text, QString const& policy, QString const* name = nullptr)
{
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    Quarn::Log& entry = log->initialiseMessage(TAG, level, Quarn::Log::Attributes()) << text << policy;
    if (name != nullptr)
        entry << *name;
    log->sendMessage();
}

// Whatever is not a decimal number in the unsigned range, such as an empty text, "abc" or "-5",
// becomes 0. Callers cannot tell this from a real 0, so "[abc]" opens rule 0.
unsigned toUnsigned(QString const& text)
{
    bool ok = false;
    unsigned const value = text.trimmed().toUInt(&ok, 10);
    return ok ? value : 0;
}

// Where key counts in line: at 0, or at 1 after one prefix character; -1 when not.
qsizetype keyPosition(QString const& line, QString const& key)
{
    qsizetype const at = line.indexOf(key);
    return (at == 0 || at == 1) ? at : -1;
}

// Depth is the number of separators, so "/a/" and "/a/b" both count as two. The sort is stable,
// which keeps paths of equal depth in the order they were added.
QStringList byDepth(QStringList paths)
{
    std::stable_sort(paths.begin(), paths.end(),
                     [](QString const& a, QString const& b) { return a.count(SEPARATOR) < b.count(SEPARATOR); });
    return paths;
}

bool isSecurityIdText(QString const& text)
{
    Quarn::Platform::SecurityId sid;
    return text.startsWith(QLatin1String("S-")) && Quarn::Platform::sidFromText(text, sid);
}

} // namespace

FilterPolicy::Rule::Rule(MacroList const& macros, Quarn::UserIds& userIds, ApplicationList const& applications)
    : mbValid(false), muiId(0), mpoMacros(&macros), mpoUserIds(&userIds), mpoApplications(&applications), mpoPolicy(nullptr)
{
}

void FilterPolicy::Rule::clear()
{
    mbValid = false;
    mtIncludePaths.clear();
    mtExcludePaths.clear();
    mtIncludeApps.clear();
    mtExcludeApps.clear();
    mtLines.clear();
}

// Keeps everything before the value, so "-uid=backup" becomes "-uid=" followed by the identifier.
// The report comes in as a member pointer because each kind of account has its own list of names
// already logged.
void FilterPolicy::Rule::addAccountLine(QString const& line, qsizetype keyAt, QString const& key, bool group,
                                        void (FilterPolicy::*report)(QString const&))
{
    QString const value = line.mid(keyAt + key.size());
    // The compiler may already have written an identifier; it stands as it is.
    // A bare group name is looked up among groups only: users and groups share
    // names here (root is both), and a group line must get the group.
    QString const groupName =
        value.contains(QLatin1Char('\\')) || value.isEmpty() ? value : QStringLiteral("Unix Group\\") + value;
    QString const sid = isSecurityIdText(value) ? value
                        : group                 ? mpoUserIds->getGroupId(groupName)
                                                : mpoUserIds->getUserId(value);
    // Both kinds of failed lookup are reported, but only an empty result drops the line; the null
    // user id is still written.
    if (sid.isEmpty() || sid == Quarn::UserIds::nullUserId())
        (mpoPolicy->*report)(value);
    if (!sid.isEmpty())
        mtLines.append(line.left(keyAt) + key + sid);
}

void FilterPolicy::Rule::addPathLine(QString const& line, qsizetype keyAt, QString const& key)
{
    bool const exclude = keyAt == 1 && line.at(0) == QLatin1Char('-');
    QString const value = line.mid(keyAt + key.size());
    QStringList& target = exclude ? mtExcludePaths : mtIncludePaths;
    qsizetype const open = value.indexOf(QStringLiteral("$["));
    bool const hasMacro = open >= 0 && value.lastIndexOf(QLatin1Char(']')) > open;
    if (!hasMacro) {
        target.append(value);
        return;
    }
    QStringList const paths = mpoMacros->resolve(value);
    if (paths.isEmpty()) {
        // An include path with an unknown macro stays in its raw form; without it the rule could
        // end up with no include path at all. An exclude path is dropped.
        mpoPolicy->reportUnknownMacro(value);
        if (!exclude)
            target.append(value);
        return;
    }
    if (muiId != 0) {
        for (QString path : paths) {
            if (!path.endsWith(SEPARATOR))
                path.append(SEPARATOR);
            target.append(path);
        }
        return;
    }
    // Rule 0 takes only excludes from macros; an include whose macro resolves adds nothing.
    if (!exclude)
        return;
    // A path inside an already excluded directory is skipped: after "/var/", "/var/log/" adds
    // nothing. An exclude without the closing separator covers nothing, since "/var" is also the
    // start of "/variable". Excludes that come later are not considered.
    for (QString const& path : paths) {
        bool covered = false;
        for (QString const& existing : mtExcludePaths)
            if (existing.endsWith(SEPARATOR) && path.startsWith(existing))
                covered = true;
        if (!covered)
            mtExcludePaths.append(path);
    }
}

void FilterPolicy::Rule::addLine(QString const& line)
{
    // Lines before the first "[id]" header, or between a title and its first header, belong to no
    // rule and are dropped.
    if (!mbValid)
        return;
    static QString const GUID = QStringLiteral("guid=");
    static QString const UID = QStringLiteral("uid=");
    static QString const OWNER = QStringLiteral("owner=");
    static QString const PATH = QStringLiteral("path=");
    static QString const APP = QStringLiteral("app=");
    // The group key must be tested before the user key: "guid=staff" also contains "uid=" at
    // position 1 and would otherwise be taken for a user line.
    qsizetype at = keyPosition(line, GUID);
    if (at >= 0)
        return addAccountLine(line, at, GUID, true, &FilterPolicy::reportUnknownGroup);
    if ((at = keyPosition(line, UID)) >= 0)
        return addAccountLine(line, at, UID, false, &FilterPolicy::reportUnknownUser);
    if ((at = keyPosition(line, OWNER)) >= 0)
        return addAccountLine(line, at, OWNER, false, &FilterPolicy::reportUnknownOwner);
    if ((at = keyPosition(line, PATH)) >= 0)
        return addPathLine(line, at, PATH);
    if ((at = keyPosition(line, APP)) >= 0) {
        QString const name = line.mid(at + APP.size());
        if (at == 1 && line.at(0) == QLatin1Char('-')) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Will exclude app:" << name);
            mtExcludeApps.append(name);
        } else {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Will include app:" << name);
            mtIncludeApps.append(name);
        }
        return;
    }
    mtLines.append(line);
}

void FilterPolicy::Rule::writeRule(QTextStream& stream, unsigned id, QStringList const& includePaths,
                                   QStringList const& excludePaths, QStringList const& lines)
{
    stream << '[' << id << "]\n";
    for (QString const& path : byDepth(includePaths))
        stream << "+path=" << path << '\n';
    for (QString const& path : byDepth(excludePaths))
        stream << "-path=" << path << '\n';
    for (QString const& line : lines)
        stream << line << '\n';
    stream << '\n';
}

// Gives one block, or one per application set when applications are included. It is const for the
// rule but not for its policy, which may hand out ids and record reported names, so writing twice
// can give different ids.
void FilterPolicy::Rule::write(QTextStream& stream) const
{
    if (!mbValid)
        return;
    if (muiId == 0)
        stream << "#\n# Special Rule 0\n#\n";

    // An excluded application takes its directories, and its file names
    // within them, out of the rule.
    QStringList excludePaths = mtExcludePaths;
    QStringList excludeLines;
    for (QString const& name : mtExcludeApps) {
        Application const application = mpoApplications->lookup(name);
        if (!application.mbValid) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Application rules not found:" << name);
            mpoPolicy->reportUnknownApplication(name);
            continue;
        }
        for (ApplicationSet const& set : application.mtSets) {
            // A set with both paths and files excludes each combination, so two paths and three
            // files give six paths. The two are joined with nothing between them, so the set's
            // paths have to end in a separator.
            if (set.mtFiles.isEmpty()) {
                excludePaths.append(set.mtPaths);
            } else if (set.mtPaths.isEmpty()) {
                for (QString const& file : set.mtFiles)
                    excludeLines.append(QStringLiteral("-filename=") + file);
            } else {
                for (QString const& path : set.mtPaths)
                    for (QString const& file : set.mtFiles)
                        excludePaths.append(path + file);
            }
        }
    }

    if (mtIncludeApps.isEmpty()) {
        writeRule(stream, muiId, mtIncludePaths, excludePaths, excludeLines + mtLines);
        return;
    }
    for (QString const& name : mtIncludeApps) {
        Application const application = mpoApplications->lookup(name);
        if (!application.mbValid) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Application rules not found:" << name);
            mpoPolicy->reportUnknownApplication(name);
            continue;
        }
        for (int i = 0; i < application.mtSets.size(); ++i) {
            QStringList paths;
            QStringList files;
            application.getSet(i, paths, files);
            QTRACE(Quarn::eTraceApplication, TraceVerbose,
                   << "Application rules found:" << name << "paths" << paths.size() << "filenames" << files.size());
            QStringList lines;
            for (QString const& file : files)
                lines.append(QStringLiteral("+filename=") + file);
            lines.append(excludeLines);
            lines.append(mtLines);
            // An application's first set keeps the rule's id and its further sets draw new ones.
            // With rule 7, a last id of 9 and room in the range, three sets give the blocks 7, 10
            // and 11.
            unsigned const id = i == 0 ? muiId : mpoPolicy->allocateRuleId();
            writeRule(stream, id, paths + mtIncludePaths, excludePaths, lines);
        }
    }
}

FilterPolicy::FilterPolicy(QString const& title, MacroList const& macros, Quarn::UserIds& userIds,
                           ApplicationList const& applications)
    : muiLowerLimit(0), muiUpperLimit(0), muiLastId(0), moRule(macros, userIds, applications),
      mbIdConflictReported(false), mbFullReported(false)
{
    moRule.mpoPolicy = this;
    setTitle(title);
}

// Reads a title such as "# Policy 'Web' (100 - 199)"; a line with another start changes nothing.
// Parts missing from the title leave their fields as they were, so a policy that is used again
// must be cleared first.
void FilterPolicy::setTitle(QString const& line)
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Set policy title:" << line);
    if (!line.startsWith(QLatin1String("# Policy")))
        return;
    msTitle = line;
    qsizetype const firstQuote = line.indexOf(QLatin1Char('\''));
    qsizetype const lastQuote = line.lastIndexOf(QLatin1Char('\''));
    if (firstQuote >= 0 && lastQuote > firstQuote)
        msName = line.mid(firstQuote + 1, lastQuote - firstQuote - 1);
    qsizetype const open = line.lastIndexOf(QLatin1Char('('));
    qsizetype const close = line.lastIndexOf(QLatin1Char(')'));
    if (open >= 1 && close > open) {
        // The length takes in the closing bracket, giving "100 - 199)". The lower limit ends at
        // the first blank, and the upper one starts two characters after the dash, at index 6, so
        // the blanks around the dash are part of the format.
        QString const range = line.mid(open + 1, close - open);
        muiLowerLimit = toUnsigned(range.left(range.indexOf(QLatin1Char(' '))));
        qsizetype const dash = range.indexOf(QLatin1Char('-'));
        if (dash >= 0) {
            qsizetype const from = dash + 2;
            qsizetype const end = range.indexOf(QLatin1Char(')'), from);
            muiUpperLimit = toUnsigned(range.mid(from, end < 0 ? -1 : end - from));
        }
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Tags:" << muiLowerLimit << muiUpperLimit);
    }
    QTRACE(Quarn::eTraceApplication, TraceVerbose,
           << "Created policy" << msName << "Rule limits" << muiLowerLimit << muiUpperLimit);
}

// Does not empty moRule, so endRule has to run first or the previous rule's contents would carry
// over. An id outside the range is logged, yet the rule is accepted. Without a title both limits
// are 0, and every id except 0 counts as a conflict.
void FilterPolicy::startRule(unsigned id)
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose,
           << "Start rule" << id << "to policy" << msName << "Rule limits" << muiLowerLimit << muiUpperLimit);
    bool conflict = false;
    if (id < muiLowerLimit) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose,
               << "ERROR: Policy" << msName << "Lower limit" << muiLowerLimit << "Cannot contain rule" << id);
        conflict = true;
    }
    if (id > muiUpperLimit) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose,
               << "ERROR: Policy" << msName << "Upper limit" << muiUpperLimit << "Cannot contain rule" << id);
        conflict = true;
    }
    if (conflict && !mbIdConflictReported) {
        policyLog(eLogLevelFailure,
                  QStringLiteral("Filter rules implement policy '%1s' containing a potential rule id conflict or mismatch"),
                  msName);
        mbIdConflictReported = true;
    }
    // Keeps the highest id whatever the order of the rules, so new ids start above it.
    muiLastId = std::max(muiLastId, id);
    moRule.mpoPolicy = this;
    moRule.muiId = id;
    moRule.mbValid = true;
}

void FilterPolicy::endRule()
{
    if (moRule.mbValid)
        mtRules.append(moRule);
    moRule.clear();
}

void FilterPolicy::clear()
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Clear policy" << msName);
    msTitle.clear();
    msName.clear();
    muiLowerLimit = 0;
    muiUpperLimit = 0;
    muiLastId = 0;
    moRule.clear();
    mtRules.clear();
    mtUnknownUsers.clear();
    mtUnknownGroups.clear();
    mtUnknownOwners.clear();
    mtUnknownMacros.clear();
    mtUnknownApplications.clear();
    mbIdConflictReported = false;
    mbFullReported = false;
}

// Hands out ids up to and including the upper limit. Once the range is used up it returns the last
// id again: with the range 100 - 102 and rules up to 101, three calls give 102, 102 and 102.
unsigned FilterPolicy::allocateRuleId()
{
    if (muiLastId < muiUpperLimit)
        return ++muiLastId;
    if (!mbFullReported) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Policy" << msName << "is full. Cannot allocate more rule ids");
        policyLog(eLogLevelFailure,
                  QStringLiteral("Filter rules implement policy '%1s' containing an insufficient allocation of rule id's"),
                  msName);
        mbFullReported = true;
    }
    return muiLastId;
}

namespace {

void reportOnce(QStringList& reported, QString const& text, QString const& policy, QString const& name)
{
    if (reported.contains(name))
        return;
    policyLog(eLogLevelWarning, text, policy, &name);
    reported.append(name);
}

} // namespace

void FilterPolicy::reportUnknownUser(QString const& name)
{
    reportOnce(mtUnknownUsers, QStringLiteral("Filter rules implement policy '%1s' containing unknown user '%2s'"), msName, name);
}

void FilterPolicy::reportUnknownGroup(QString const& name)
{
    reportOnce(mtUnknownGroups, QStringLiteral("Filter rules implement policy '%1s' containing unknown group '%2s'"), msName, name);
}

void FilterPolicy::reportUnknownOwner(QString const& name)
{
    reportOnce(mtUnknownOwners, QStringLiteral("Filter rules implement policy '%1s' containing unknown owner '%2s'"), msName, name);
}

void FilterPolicy::reportUnknownMacro(QString const& name)
{
    // In a policy without a name, unknown macros are neither logged nor remembered.
    if (msName.isEmpty())
        return;
    reportOnce(mtUnknownMacros,
               QStringLiteral("Filter rules implement policy '%1s' with a path containing an unknown macro '%2s'"), msName, name);
}

void FilterPolicy::reportUnknownApplication(QString const& name)
{
    reportOnce(mtUnknownApplications,
               QStringLiteral("Filter rules implement policy '%1s' containing unknown application '%2s'"), msName, name);
}

void FilterPolicy::write(QTextStream& stream) const
{
    if (mtRules.isEmpty())
        return;
    if (!msTitle.isEmpty())
        stream << "#\n" << msTitle << "\n#\n";
    for (Rule const& rule : mtRules)
        rule.write(stream);
}

// Writes nothing until the whole body is read, because new ids can only be given out once all
// rules of a policy are known.
void FilterPolicy::rewriteBody(QTextStream& in, QTextStream& out, MacroList const& macros, Quarn::UserIds& userIds,
                               ApplicationList const& applications)
{
    // Held by pointer, so that moving a policy into the vector or growing the vector leaves the
    // policy itself in place for its rules.
    std::vector<std::unique_ptr<FilterPolicy>> policies;
    auto policy = std::make_unique<FilterPolicy>(QString(), macros, userIds, applications);
    QString line;
    while (in.readLineInto(&line)) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('$')) || line == QLatin1String("#"))
            continue;
        if (line.startsWith(QLatin1String("# Policy"))) {
            // The previous policy's last rule is still open here and must be stored before mtRules
            // is checked for being empty.
            policy->endRule();
            if (!policy->mtRules.isEmpty()) {
                policies.push_back(std::move(policy));
                policy = std::make_unique<FilterPolicy>(QString(), macros, userIds, applications);
            } else {
                policy->clear();
            }
            policy->setTitle(line);
        } else if (line.startsWith(QLatin1Char('['))) {
            qsizetype const close = line.indexOf(QLatin1Char(']'));
            unsigned const id = toUnsigned(line.mid(1, close < 0 ? -1 : close - 1));
            policy->endRule();
            policy->startRule(id);
        } else {
            policy->addLine(line);
        }
    }
    policy->endRule();
    if (!policy->mtRules.isEmpty())
        policies.push_back(std::move(policy));
    for (auto const& each : policies)
        each->write(out);
}
