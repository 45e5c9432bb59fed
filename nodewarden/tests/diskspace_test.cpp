// The disk-space monitor's checks over a stand-in for the file system, and
// its rounds as seen by a scripted hub.

#include "nodewarden/diskspacemonitor.h"

#include "nodewarden/tests/wardentest.h"

#include "baselibrary/fixedpath.h"

#include <QHash>

#include <gtest/gtest.h>

using Quarn::XmlList;
using QuarnTest::TestHub;

namespace {

quint64 const MIB = 1048576ull;
quint64 const GIB = 1024 * MIB;

class DiskSpaceTest : public WardenHubTest {
protected:
    // Points the repository and the catalogue below the test's home and has FixedPath read its
    // settings again, since it was initialized before the variables were set. The repository
    // directory is not created here; the test of the rounds relies on its absence.
    void SetUp() override
    {
        WardenHubTest::SetUp();
        msRepository = Quarn::FixedPath::home() + QStringLiteral("/repository");
        qputenv("QUARN_REPOSITORY", QFile::encodeName(msRepository));
        qputenv("QUARN_CATALOG_STORE", QFile::encodeName(Quarn::FixedPath::home() + QStringLiteral("/catalog")));
        Quarn::FixedPath::reset();
        ASSERT_TRUE(Quarn::FixedPath::initialize());
    }

    // The monitor goes first, because its callback uses this fixture. FixedPath is then
    // initialized once more without the variables, so that later tests do not inherit these paths.
    void TearDown() override
    {
        mpoMonitor.reset();
        qunsetenv("QUARN_REPOSITORY");
        qunsetenv("QUARN_CATALOG_STORE");
        Quarn::FixedPath::reset();
        Quarn::FixedPath::initialize();
        WardenHubTest::TearDown();
    }

    // Kept out of SetUp() because the configuration is loaded here: a test that wants its own
    // values must write the file before calling this.
    void make()
    {
        attach();
        mpoMonitor.reset(new DiskSpaceMonitor(DiskSpaceMonitor::THREAD_NAME,
                                              [this](QString const& directory, DiskSpaceMonitor::Space& space) {
                                                  // Counts each question, also those it cannot answer,
                                                  // so a test can tell a directory that was skipped
                                                  // from one that was asked about. A directory without
                                                  // an entry in mtFree acts as one whose space cannot
                                                  // be read.
                                                  ++mtAsked[directory];
                                                  if (!mtFree.contains(directory))
                                                      return false;
                                                  space.capacity = 100 * GIB;
                                                  space.free = mtFree.value(directory);
                                                  space.available = space.free;
                                                  return true;
                                              }));
        mpoMonitor->loadConfiguration();
    }

    // What reached the hub: the names, and the log texts with their
    // directory.
    void collect(QStringList& names, QStringList& logs)
    {
        // Cleared first so that mtSeen afterwards holds just the messages since the last call; the
        // caller may go on to examine them. names is replaced, but logs is appended to, so callers
        // empty it between rounds. The log texts still have their placeholders, with the label put
        // in front.
        mtSeen.clear();
        names = atHub();
        for (TestHub::Received const& received : mtSeen) {
            QString text;
            QString label;
            if (received.name == QLatin1String("LogKeeperLocalWriteLog") && received.body.get(text, QStringLiteral("Arg"))) {
                received.body.get(label, QStringLiteral("%1s"));
                logs.append(label + QLatin1Char(':') + text);
            }
        }
    }

    QString msRepository;
    // Free bytes by directory, which a test changes between checks to play a disk filling up or
    // recovering.
    QHash<QString, quint64> mtFree;
    QHash<QString, int> mtAsked;
    std::unique_ptr<DiskSpaceMonitor> mpoMonitor;
};

} // namespace

// The steps share one watch, so each starts from the level the one before left. A warning lowers
// the level by 100 MiB, or to 100 MiB below the free space if that one decrement would not get it
// below. In MiB: at 3072 free, 4096 becomes 2972; at 2922 it becomes 2872; at 2048 one decrement
// would give only 2672, so it becomes 1948.
TEST_F(DiskSpaceTest, WarningLevelFallsWithTheSpaceAndComesBackWhenItRecovers)
{
    make();
    // Must be a reference: check() changes nextWarning in the watch, and the steps read the new
    // level through it.
    DiskSpaceMonitor::Watch& trace = mpoMonitor->watch(DiskSpaceMonitor::eWatchTrace);
    ASSERT_EQ(trace.minimum, 2 * GIB);
    ASSERT_EQ(trace.nextWarning, 4 * GIB);
    struct Step {
        char const* what;
        quint64 free;
        DiskSpaceMonitor::CheckE result;
        quint64 nextWarning;
    };
    Step const steps[] = {
        {"plenty of space", 10 * GIB, DiskSpaceMonitor::eCheckFine, 4 * GIB},
        {"3 GiB warns and sets the level below the space", 3 * GIB, DiskSpaceMonitor::eCheckWarning, 3 * GIB - 100 * MIB},
        {"the same space again is fine", 3 * GIB, DiskSpaceMonitor::eCheckFine, 3 * GIB - 100 * MIB},
        {"a little less than the level warns and lowers it by one decrement", 3 * GIB - 150 * MIB,
         DiskSpaceMonitor::eCheckWarning, 3 * GIB - 200 * MIB},
        {"again a little less: one decrement more", 3 * GIB - 210 * MIB, DiskSpaceMonitor::eCheckWarning,
         3 * GIB - 300 * MIB},
        {"1.5 GiB is critical and keeps the level", GIB + GIB / 2, DiskSpaceMonitor::eCheckCritical,
         3 * GIB - 300 * MIB},
        {"exactly the minimum is not critical", 2 * GIB, DiskSpaceMonitor::eCheckWarning, 2 * GIB - 100 * MIB},
        {"exactly the reset level keeps the lowered level", 4 * GIB, DiskSpaceMonitor::eCheckFine, 2 * GIB - 100 * MIB},
        {"above the reset level the level returns", 4 * GIB + 1, DiskSpaceMonitor::eCheckFine, 4 * GIB},
    };
    QString const directory = Quarn::FixedPath::trace();
    for (Step const& step : steps) {
        mtFree[directory] = step.free;
        EXPECT_EQ(mpoMonitor->check(trace, directory), step.result) << step.what;
        EXPECT_EQ(trace.nextWarning, step.nextWarning) << step.what;
    }
    // A directory whose space cannot be read counts as fine.
    EXPECT_EQ(mpoMonitor->check(trace, QStringLiteral("/nowhere")), DiskSpaceMonitor::eCheckFine);
}

// Levels are the minimum times the multiplier: 5000 gives 15000 and 7000 gives 21000. The
// catalogue has no setting of its own here, so its default minimum of 1 GiB gives 3 GiB.
TEST_F(DiskSpaceTest, ConfigurationSetsTheMinimumsAndLevels)
{
    XmlList config = emptyList();
    // Written as unsigned 64-bit numbers because the type counts: the string "12" below is not
    // converted, and the repository keeps its default of 1 GiB.
    config.set(QStringLiteral("MinHomeSpace"), 5000ull, XmlList::eSetModify);
    config.set(QStringLiteral("MinTraceSpace"), 7000ull, XmlList::eSetModify);
    config.set(QStringLiteral("WarningMultiplier"), 3ull, XmlList::eSetModify);
    config.set(QStringLiteral("WarningDecrement"), 10ull, XmlList::eSetModify);
    // A value of the wrong type keeps the default.
    config.set(QStringLiteral("MinRepSpace"), QStringLiteral("12"), XmlList::eSetModify);
    writeConfig(DiskSpaceMonitor::FILE_NAME, config);
    make();
    EXPECT_EQ(mpoMonitor->watch(DiskSpaceMonitor::eWatchHome).minimum, 5000u);
    EXPECT_EQ(mpoMonitor->watch(DiskSpaceMonitor::eWatchHome).nextWarning, 15000u);
    EXPECT_EQ(mpoMonitor->watch(DiskSpaceMonitor::eWatchTrace).reset, 21000u);
    EXPECT_EQ(mpoMonitor->watch(DiskSpaceMonitor::eWatchRepository).minimum, GIB);
    EXPECT_EQ(mpoMonitor->watch(DiskSpaceMonitor::eWatchCatalogue).nextWarning, 3 * GIB);
    EXPECT_EQ(mpoMonitor->warningDecrement(), 10u);
}

// Drives whole rounds and looks at what the hub receives. The state carries over from round to
// round: first a mere warning, then critical directories that set off the reactions, then further
// rounds in which those reactions must not be repeated.
TEST_F(DiskSpaceTest, RoundsReactOnceToEachCriticalDirectoryAndLogWarnings)
{
    make();
    QString const home = Quarn::FixedPath::home();
    QString const trace = Quarn::FixedPath::trace();
    QString const catalogue = Quarn::FixedPath::catalogStoreSaves();
    mtFree[home] = 100 * GIB;
    mtFree[trace] = 3 * GIB;
    // Both have a free-space entry from the start, so a count of zero after the first round means
    // they were not asked about, not that the answer failed.
    mtFree[msRepository] = GIB / 2;
    mtFree[catalogue] = GIB / 2;

    // No repository directory: only the home and the trace directory; the
    // trace directory's first warning is logged.
    QStringList names;
    QStringList logs;
    mpoMonitor->round();
    collect(names, logs);
    EXPECT_EQ(mtAsked.value(msRepository), 0);
    EXPECT_EQ(mtAsked.value(catalogue), 0);
    // 3 GiB is below the trace directory's first level of 4 GiB but above its minimum of 2 GiB, so
    // it is a warning and no post goes out.
    EXPECT_EQ(logs, QStringList{QStringLiteral("Trace:%1s directory '%2s' is low on disk space")});
    EXPECT_FALSE(names.contains(QStringLiteral("DiskSpaceCriticalPost")));

    // Repository and catalogue critical in one round: one post in all.
    ASSERT_TRUE(QDir().mkpath(msRepository));
    // Now below the 2 GiB minimum, so the trace directory is critical in the same round as the
    // repository, whose 512 MiB are below its 1 GiB.
    mtFree[trace] = GIB;
    names.clear();
    logs.clear();
    mpoMonitor->round();
    collect(names, logs);
    // The count was zero before this round, so the three questions all belong to it. Asking again
    // keeps one low reading from setting off the reaction.
    EXPECT_EQ(mtAsked.value(msRepository), 3) << "a critical check is tried three times";
    EXPECT_EQ(names.count(QStringLiteral("DiskSpaceCriticalPost")), 1);
    EXPECT_EQ(names.count(QStringLiteral("HubMgrGlobalTraceLevelPost")), 1);
    EXPECT_EQ(logs, (QStringList{QStringLiteral("Repository:%1s directory '%2s' disk space is critical"),
                                 QStringLiteral("Trace:%1s directory '%2s' disk space is critical, turning off trace")}));
    // Still the messages of the last collect(). The repository's reaction is addressed to the
    // Distributor, and the trace directory's lowers the trace level to TraceAlways.
    for (TestHub::Received const& received : mtSeen) {
        if (received.name == QLatin1String("DiskSpaceCriticalPost")) {
            EXPECT_EQ(received.destination.name(), QStringLiteral("Distributor"));
            EXPECT_EQ(received.destination.group(), QStringLiteral("Distributor"));
        } else if (received.name == QLatin1String("HubMgrGlobalTraceLevelPost")) {
            QString value;
            received.body.get(value, QStringLiteral("Value"));
            EXPECT_EQ(value, QStringLiteral("TraceAlways"));
        }
    }

    // Later rounds, the home directory now critical too: nothing again.
    mtFree[home] = GIB / 4;
    names.clear();
    logs.clear();
    mpoMonitor->round();
    mpoMonitor->round();
    collect(names, logs);
    EXPECT_FALSE(names.contains(QStringLiteral("DiskSpaceCriticalPost")));
    EXPECT_FALSE(names.contains(QStringLiteral("HubMgrGlobalTraceLevelPost")));
    EXPECT_TRUE(logs.isEmpty()) << logs.join(QLatin1Char('|')).toStdString();
}
