// adminstores against the repository program: the three listings, a user
// snapshot with and without a label, of a store that needs a
// resynchronisation and of one that does not, a deletion and its refusal, a
// bad store id, and the failure at once while the repository does not run.

#include "cli/common/tests/repositorynode.h"

#include "replication/common/statefile.h"

#include <gtest/gtest.h>

using namespace CliRepository;

namespace {

QString const ADMINSTORES = QStringLiteral(QUARN_ADMINSTORES);
QString const REPOSITORYMETRICS = QStringLiteral(QUARN_REPOSITORYMETRICS);

ToolRunS stores(QStringList const& arguments)
{
    return runTool(ADMINSTORES, arguments);
}

// The labels of the user snapshots repositorymetrics lists.
QStringList snapshotLabels()
{
    ToolRunS const listing = runTool(REPOSITORYMETRICS, {QStringLiteral("-s")});
    QStringList labels;
    bool user = false;
    for (QString const& line : QString::fromUtf8(listing.mqOut).split(QLatin1Char('\n'))) {
        if (line.startsWith(QStringLiteral("Type ")))
            user = line.mid(20) == QStringLiteral("User");
        if (user && line.startsWith(QStringLiteral("Label ")))
            labels.append(line.mid(20));
    }
    return labels;
}

// Clears the resynchronisation the store needs (it never had its first
// synchronisation) while the repository does not run.
bool clearResyncRequired()
{
    StateFile state(Quarn::FixedPath::runtime() + QStringLiteral("/repository-hosta-%1").arg(REPLAY_ID, 10, 10,
                                                                                             QLatin1Char('0')));
    return state.open(Quarn::RawFile::eReadWrite) && state.flag(StateFile::RESYNC_REQUIRED, false) && state.close();
}

} // namespace

TEST(AdminStoresTest, ListsSnapshotsAndDeletesTheRepositorysStores)
{
    Feed feed;
    ASSERT_TRUE(feed.startHub());
    // Two stores of streams the rules no longer name, one of them marked for
    // deletion; the source's stream makes the third, active one.
    ASSERT_TRUE(makeStore(7, QStringLiteral("oldhost@0002"), QStringLiteral("Old files"), false));
    ASSERT_TRUE(makeStore(9, QStringLiteral("oldhost@0002"), QStringLiteral("Gone files"), true));
    ASSERT_TRUE(asNodeManager([&] {
        Numbered number;
        ASSERT_TRUE(startFedRepository(feed, number));

        // The sink names the stream's store after the source and the replay id.
        std::string const active = "5 hosta@0001 repository-hosta-0000000005 Filesystem";
        std::string const inactive = "7 oldhost@0002 Old files Filesystem";
        struct CaseS {
            QStringList mtArguments;
            std::string msOut;
        } const listings[] = {
            {{QStringLiteral("-l")}, active + " Active\n" + inactive + "\n"},
            {{QStringLiteral("--list-active")}, active + "\n"},
            {{QStringLiteral("-i")}, inactive + "\n"},
            {{QStringLiteral("-ai")}, active + "\n" + inactive + "\n"},
        };
        for (CaseS const& c : listings) {
            ToolRunS const run = stores(c.mtArguments);
            EXPECT_EQ(run.miCode, 0) << c.mtArguments.join(' ').toStdString();
            EXPECT_EQ(run.mqOut.toStdString(), c.msOut) << c.mtArguments.join(' ').toStdString();
            EXPECT_TRUE(run.mqError.isEmpty()) << run.mqError.constData();
        }

        // A user snapshot with a label, and one without. The store never
        // had its first synchronisation: the first snapshot may lack
        // changes, and says so in its line and its exit code.
        ToolRunS run = stores({QStringLiteral("-s"), QStringLiteral("5"), QStringLiteral("--label"),
                               QStringLiteral("Before the upgrade")});
        EXPECT_EQ(run.miCode, 3) << run.mqError.constData();
        // Each action says what it did.
        EXPECT_EQ(run.mqOut, QByteArray("Took a user snapshot of store 5, but the store needs a resynchronization: "
                                        "the snapshot may lack changes\n"));
        EXPECT_TRUE(run.mqError.isEmpty()) << run.mqError.constData();
        ASSERT_TRUE(feedFiles(feed, number, "/src/more", 20));
        ASSERT_TRUE(feed.stopRepository());
        ASSERT_TRUE(clearResyncRequired());
        ASSERT_TRUE(feed.startRepository());
        ASSERT_TRUE(feed.connect());
        ASSERT_TRUE(feedFiles(feed, number, "/src/again", 30));
        // A snapshot together with a deletion takes the snapshot only.
        run = stores({QStringLiteral("--snapshot=5"), QStringLiteral("-d"), QStringLiteral("7")});
        EXPECT_EQ(run.miCode, 0) << run.mqError.constData();
        EXPECT_EQ(run.mqOut, QByteArray("Took a user snapshot of store 5\n"));
        EXPECT_EQ(snapshotLabels(), (QStringList{QStringLiteral("Before the upgrade"), QStringLiteral("User Snapshot")}));

        run = stores({QStringLiteral("-s"), QStringLiteral("8")});
        EXPECT_EQ(run.miCode, 1);
        // The repository's refusal, with its reason and what it means.
        EXPECT_EQ(run.mqError, QByteArray("Failed to snapshot store 8 :Invalid ReplayId\n"
                                          "No active store of this repository has the replay id 8 (adminstores "
                                          "--list-active lists them)\n"));
        run = stores({QStringLiteral("-d"), QStringLiteral("5")});
        EXPECT_EQ(run.miCode, 1);
        EXPECT_EQ(run.mqError, QByteArray("Failed to delete store 5 :The store is currently in use\n"
                                          "Store 5 is active: only an inactive store can be deleted (adminstores "
                                          "--list-inactive lists them)\n"));
        run = stores({QStringLiteral("-d"), QStringLiteral("99")});
        EXPECT_EQ(run.miCode, 1);
        EXPECT_EQ(run.mqError, QByteArray("Failed to delete store 99 :The store is unavailable\n"
                                          "No store of this repository has the replay id 99 (adminstores --list-all "
                                          "lists them)\n"));

        // Ids that are no unsigned decimal number are refused before anything is sent.
        for (char const* bad : {"12a", "-1", "4294967296", ""}) {
            run = stores({QStringLiteral("-d"), QString::fromLatin1(bad)});
            EXPECT_EQ(run.miCode, 1) << bad;
            EXPECT_EQ(run.mqError, QByteArray("Invalid store id ") + bad + "\n");
        }

        run = stores({QStringLiteral("-d"), QStringLiteral("7")});
        EXPECT_EQ(run.miCode, 0) << run.mqError.constData();
        EXPECT_EQ(run.mqOut, QByteArray("Deleted store 7\n"));
        EXPECT_TRUE(run.mqError.isEmpty()) << run.mqError.constData();
        run = stores({QStringLiteral("-l")});
        EXPECT_EQ(run.mqOut.toStdString(), active + " Active\n");

        // With the repository stopped every request fails at once.
        ASSERT_TRUE(feed.stopRepository());
        run = stores({QStringLiteral("-l")});
        EXPECT_EQ(run.miCode, 1);
        EXPECT_EQ(run.mqError, QByteArray("Failed to get reply from repository\n"));
        run = stores({QStringLiteral("-s"), QStringLiteral("5")});
        EXPECT_EQ(run.miCode, 1);
        EXPECT_EQ(run.mqError, QByteArray("Failed to request snapshot of store 5\n"));
        run = stores({QStringLiteral("-d"), QStringLiteral("5")});
        EXPECT_EQ(run.miCode, 1);
        EXPECT_EQ(run.mqError, QByteArray("Failed to request delete of store 5\n"));
    }));
}
