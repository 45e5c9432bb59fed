// The filter rules files of the fixture home as the user side reads them:
// each loads and answers, for an operation on a path, the rules it falls
// under with their actions and modes, as the fixture policies drew them.

#include "rulesbuilder/compiler.h"

#include "rulesbuilder/filterrulesfile.h"

#include "rulesbuildertest.h"

#include "filterdriver/common/filterrules.h"

#include <QDateTime>

#include <map>

using namespace RulesBuilderTest;

namespace {

// Where the suite lives in the test's stand-in for a node: inside a folder
// that a policy captures, so that rule 0 has something to keep out.
QString const SUITE = QStringLiteral("/srv/shared/quarn");

// The node's rewrite of the path macros, as the node's own paths give them.
std::map<QString, QString> const MACROS = {
    {QStringLiteral("$[QUARNDIR]"), SUITE},
    {QStringLiteral("$[QUARNFILTERLOGS]"), SUITE + QStringLiteral("/filter/log")},
    {QStringLiteral("$[QUARNTRACE]"), SUITE + QStringLiteral("/trace")},
    {QStringLiteral("$[QUARNREPOSITORY]"), SUITE + QStringLiteral("/repository")},
    {QStringLiteral("$[QUARNREPOSITORYSTORES]"), SUITE + QStringLiteral("/repository/stores")},
    {QStringLiteral("$[QUARNREPOSITORYSTREAMS]"), SUITE + QStringLiteral("/repository/streams")},
    {QStringLiteral("$[QUARNREPOSITORYSTREAMDATA]"), SUITE + QStringLiteral("/repository/data")},
    {QStringLiteral("$[QUARNCATALOGSTORE]"), SUITE + QStringLiteral("/catalog")},
};

QString const ROOT = QStringLiteral("S-1-22-1-0");
QString const USER = QStringLiteral("S-1-22-1-1000");

struct Row {
    char const* mpcFile;
    int miOperation;
    char const* mpcDirectory;
    char const* mpcName;
    QString msOwner;
    qint64 miAge;
    // "rule action mode" of each matching rule; empty when none.
    QStringList mtMatches;
};

QString describe(QList<FilterRules::RuleMatch> const& matches, QStringList& out)
{
    for (FilterRules::RuleMatch const& match : matches)
        out.append(QStringLiteral("%1 %2 %3").arg(match.miRuleId).arg(match.miAction).arg(match.miCommsMode));
    return out.join(QLatin1Char(','));
}

} // namespace

TEST(FilterTable, EachFilterFileAnswersAsTheFixturePoliciesDrewIt)
{
    HomeEnvironment home;
    copyHome(home.home());
    {
        Compiler compiler(1);
        testing::internal::CaptureStdout();
        bool ok = false;
        reported([&] { ok = compiler.compile(); });
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok);
    }
    // Actions: 1 log_access, 4 log_changed_and_data, 0 log_nothing, 6
    // block_operation; modes: 0 journaled, 1 sync, 2 async.
    QList<Row> const rows = {
        // finance: its folders and file names, sync; a folder left out.
        {"fin@host-f/filterrules.cfg", eOpWrite, "/data/finance/", "budget.ods", USER, 60, {"111 4 1"}},
        {"fin@host-f/filterrules.cfg", eOpWrite, "/data/finance/reports/", "q1.xls", USER, 60, {"111 4 1"}},
        {"fin@host-f/filterrules.cfg", eOpWrite, "/data/finance/", "notes.txt", USER, 60, {}},
        {"fin@host-f/filterrules.cfg", eOpWrite, "/data/finance/scratch/", "draft.ods", USER, 60, {}},
        // nightly: its folder but not the excluded names, async.
        {"fin@host-f/filterrules.cfg", eOpWrite, "/srv/shared/", "report.doc", USER, 60, {"138 4 2"}},
        {"fin@host-f/filterrules.cfg", eOpWrite, "/srv/shared/", "report.tmp", USER, 60, {}},
        {"fin@host-f/filterrules.cfg", eOpRename, "/srv/shared/", "~report.tmp", USER, 60, {}},
        // lockdown: blocked, logged, and not for root's files.
        {"fin@host-f/filterrules.cfg", eOpCreate, "/etc/quarn/", "hub.cfg", USER, 60, {"82 6 2"}},
        {"fin@host-f/filterrules.cfg", eOpOpen, "/etc/quarn/", "hub.cfg", USER, 60, {"89 1 2"}},
        {"fin@host-f/filterrules.cfg", eOpCreate, "/etc/quarn/", "hub.cfg", ROOT, 60, {}},
        // rule 0: the suite's own folders stay out of every policy.
        {"fin@host-f/filterrules.cfg", eOpWrite, "/srv/shared/quarn/runtime/", "state.db", USER, 60, {}},
        {"fin@host-f/filterrules.cfg", eOpWrite, "/srv/shared/quarn/repository/stores/", "a.doc", USER, 60, {}},
        {"fin@host-f/filterrules.cfg", eOpWrite, "/srv/shared/quarn/", "notes.doc", USER, 60, {"138 4 2"}},
        // The share fin reads for: nightly alone.
        {"fin@host-f/nas.cfg", eOpWrite, "/srv/shared/", "report.doc", USER, 60, {"138 4 2"}},
        {"fin@host-f/nas.cfg", eOpWrite, "/data/finance/", "budget.ods", USER, 60, {}},
        {"fin@host-f/nas.cfg", eOpWrite, "/srv/shared/quarn/trace/", "x.doc", USER, 60, {}},
        // recent: files changed within two days, journaled. Its data set
        // also asks for an age of an hour at least; of a rule's age terms
        // the nodes let the last ("inside") alone decide.
        {"sales1@host-s1/filterrules.cfg", eOpWrite, "/srv/projects/", "plan.txt", USER, 86400, {"3 4 0"}},
        {"sales1@host-s1/filterrules.cfg", eOpWrite, "/srv/projects/", "plan.txt", USER, 600, {"3 4 0"}},
        {"sales1@host-s1/filterrules.cfg", eOpWrite, "/srv/projects/", "plan.txt", USER, 3 * 86400, {}},
        // oslimited: its Linux data set, tracked.
        {"sales1@host-s1/filterrules.cfg", eOpRead, "/var/www/", "index.html", USER, 60, {"69 1 2"}},
        {"sales1@host-s1/filterrules.cfg", eOpRename, "/var/www/", "index.html", USER, 60, {"37 0 2"}},
        {"sales1@host-s1/filterrules.cfg", eOpRead, "/etc/quarn/", "hub.cfg", USER, 60, {"90 6 2"}},
        {"sales2@host-s2/filterrules.cfg", eOpRead, "/etc/quarn/", "hub.cfg", USER, 60, {}},
        {"master@quarn-m/filterrules.cfg", eOpUnlink, "/etc/quarn/", "hub.cfg", USER, 60, {"103 6 2"}},
        {"master@quarn-m/filterrules.cfg", eOpWrite, "/srv/shared/", "report.doc", USER, 60, {}},
    };
    QTemporaryDir rewritten;
    std::map<QString, QString> files;
    for (Row const& row : rows) {
        QString const name = QString::fromLatin1(row.mpcFile);
        if (files.count(name) != 0)
            continue;
        QString text = readText(home.newRules() + QLatin1Char('/') + name);
        ASSERT_FALSE(text.isEmpty()) << qPrintable(name);
        for (auto const& [macro, path] : MACROS)
            text.replace(macro, path);
        QString const path = rewritten.filePath(QString(name).replace(QLatin1Char('/'), QLatin1Char('_')));
        ASSERT_TRUE(writeText(path, text.toUtf8()));
        files.emplace(name, path);
        // As written, with the macros the node has not yet resolved, the
        // file loads too.
        FilterRules asWritten(QLatin1Char('/'), {QStringLiteral("/data")});
        EXPECT_TRUE(asWritten.load({}, {}, {}, home.newRules() + QLatin1Char('/') + name, 3)) << qPrintable(name);
    }
    std::map<QString, std::unique_ptr<FilterRules>> loaded;
    for (auto const& [name, path] : files) {
        auto rules = std::make_unique<FilterRules>(QLatin1Char('/'), QStringList({QStringLiteral("/data")}));
        EXPECT_TRUE(rules->load({}, {}, {}, path, 3)) << qPrintable(name);
        loaded.emplace(name, std::move(rules));
    }
    quint64 const now = static_cast<quint64>(QDateTime::currentSecsSinceEpoch());
    for (Row const& row : rows) {
        QString const where = QString::fromLatin1(row.mpcFile) + QStringLiteral(": ") + QString::number(row.miOperation) +
                              QLatin1Char(' ') + QLatin1String(row.mpcDirectory) + QLatin1String(row.mpcName) + QStringLiteral(" age ") + QString::number(row.miAge);
        SCOPED_TRACE(qPrintable(where));
        QList<FilterRules::RuleMatch> matches;
        loaded.at(QString::fromLatin1(row.mpcFile))
            ->matchingRules(matches, row.miOperation, QString::fromLatin1(row.mpcDirectory),
                            QString::fromLatin1(row.mpcName), eFsFixedRW, row.msOwner,
                            static_cast<quint32>(now - static_cast<quint64>(row.miAge)), 4096);
        QStringList found;
        describe(matches, found);
        EXPECT_EQ(found, row.mtMatches);
    }
}
