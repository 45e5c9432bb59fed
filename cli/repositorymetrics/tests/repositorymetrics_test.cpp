// repositorymetrics against the repository program: the store report's
// layout, the paged snapshot listing, the analysis, the log request, and the
// failures while the repository does not run.

#include "cli/common/tests/repositorynode.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

using namespace CliRepository;
using Quarn::Msg;
using Quarn::XmlList;

namespace {

QString const REPOSITORYMETRICS = QStringLiteral(QUARN_REPOSITORYMETRICS);
// An amount of data as the tool prints it: "512 B", "1.50 MB (1572864 bytes)".
QString const AMOUNT = QStringLiteral("(\\d+ B|\\d+(\\.\\d+)? [KMGT]B \\(\\d+ bytes\\))");
// A time as the tool prints it: the local date, time and zone.
QString const DATE = QStringLiteral("\\d{4}-[01]\\d-[0-3]\\d [0-2]\\d:[0-5]\\d:[0-5]\\d \\S+");

ToolRunS metrics(QStringList const& arguments)
{
    return runTool(REPOSITORYMETRICS, arguments);
}

QStringList lines(QByteArray const& out)
{
    QStringList all = QString::fromUtf8(out).split(QLatin1Char('\n'));
    if (!all.isEmpty() && all.last().isEmpty())
        all.removeLast();
    return all;
}

// How many items of each name the statistics service's pages hold, read as
// a client that acknowledges every page; the number of pages in `pages`.
QMap<QString, int> statisticsItems(int& pages)
{
    Quarn::MsgAddress const stats(QStringLiteral("RepStats"), QStringLiteral("Stats"));
    QMap<QString, int> items;
    pages = 0;
    Msg(stats, QStringLiteral("RepStatsRequest"), XmlList()).send(true);
    Msg page = Msg::wait(QStringLiteral("RepStatsReply"), WAIT_SECONDS);
    while (page.isValid()) {
        ++pages;
        for (Quarn::XmlListIterator item = page.body().first(); !item.isNull(); item.next())
            ++items[item.name()];
        bool const more = page.get(QStringLiteral("More"), false);
        XmlList body;
        body.set(QStringLiteral("Continue"), more, XmlList::eSetModify);
        Msg(stats, QStringLiteral("RepStatsAckPost"), body).send(true);
        page = more ? Msg::wait(QStringLiteral("RepStatsReply"), WAIT_SECONDS) : Msg();
    }
    return items;
}

} // namespace

TEST(RepositoryMetricsTest, ReportsListsAndAnalysesTheRepositorysSnapshots)
{
    Feed feed;
    ASSERT_TRUE(feed.startHub());
    ASSERT_TRUE(asNodeManager([&] {
        Numbered number;
        ASSERT_TRUE(startFedRepository(feed, number));
        ASSERT_TRUE(feed.userSnapshot(QStringLiteral("first")));

        // The store report: the streams block with its labels at 31
        // columns, an empty line, then the machine tree.
        ToolRunS run = metrics({QStringLiteral("-d")});
        ASSERT_EQ(run.miCode, 0) << run.mqError.constData();
        EXPECT_TRUE(run.mqError.isEmpty()) << run.mqError.constData();
        QStringList const report = lines(run.mqOut);
        int const blank = report.indexOf(QString());
        ASSERT_GT(blank, 0) << run.mqOut.constData();
        EXPECT_TRUE(report.first().startsWith(QStringLiteral("Total Streams                  "))) << run.mqOut.constData();
        // Counts are plain numbers, amounts of data their best unit with
        // the byte count beside.
        QRegularExpression const streamLine(QStringLiteral("^[A-Z][A-Za-z ]{29} (\\d+|") + AMOUNT +
                                            QStringLiteral(")$"));
        for (int i = 0; i < blank; ++i)
            EXPECT_TRUE(streamLine.match(report[i]).hasMatch()) << report[i].toStdString();
        // Each label names one figure: the data file's and the node file's
        // totals are told apart.
        QStringList const streams = report.mid(0, blank);
        for (char const* label : {"Total Stream Data", "Used Stream Data", "Total Stream Node Data",
                                  "Used Stream Node Data", "Total Indirect Data"}) {
            QRegularExpression const labelled(QStringLiteral("^%1 +").arg(QString::fromLatin1(label)) + AMOUNT +
                                              QStringLiteral("$"));
            EXPECT_EQ(streams.filter(labelled).size(), 1) << label << "\n" << run.mqOut.constData();
        }
        // Counts of every width the repository sends, its caches' sizes
        // (32-bit numbers) among them.
        for (char const* label : {"Total Streams", "Streams Node Cache Size", "Dedup Cache Size", "Refcount Cache Size",
                                  "Indirect Cache Size", "Indirect Refcount Cache Size"}) {
            QRegularExpression const counted(QStringLiteral("^%1 +\\d+$").arg(QString::fromLatin1(label)));
            EXPECT_EQ(streams.filter(counted).size(), 1) << label << "\n" << run.mqOut.constData();
        }
        EXPECT_TRUE(report.contains(QRegularExpression(QStringLiteral("^        Open File Count        \\d+$"))))
            << run.mqOut.constData();
        for (QString const& text : streams) {
            QString const label = text.left(31).trimmed();
            EXPECT_EQ(streams.filter(QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(label) +
                                                        QStringLiteral(" +\\S")))
                          .size(),
                      1)
                << label.toStdString();
        }
        EXPECT_TRUE(report.contains(QRegularExpression(QStringLiteral("^Dedup Cache Hits {15}\\d+$"))))
            << run.mqOut.constData();
        ASSERT_GT(report.size(), blank + 3);
        EXPECT_EQ(report[blank + 1], QStringLiteral("Machine hosta"));
        EXPECT_EQ(report[blank + 2], QStringLiteral("  Store repository-hosta-0000000005"));
        EXPECT_EQ(report[blank + 3], QStringLiteral("      Instance Type Filesystem"));
        EXPECT_TRUE(report.contains(QStringLiteral("        Active                 true"))) << run.mqOut.constData();
        EXPECT_TRUE(report.contains(QStringLiteral("          User Snapshot"))) << run.mqOut.constData();
        EXPECT_TRUE(report.contains(QStringLiteral("            Label               first"))) << run.mqOut.constData();
        QRegularExpression const treeLine(QStringLiteral("^(        [A-Z][A-Za-z ]{22}(true|false|\\d+|") + AMOUNT +
                                          QStringLiteral(")|"
                                                         "          [A-Z][A-Za-z ]+|"
                                                         "            [A-Z][A-Za-z ]{19}.+)$"));
        for (int i = blank + 4; i < report.size(); ++i)
            EXPECT_TRUE(treeLine.match(report[i]).hasMatch()) << report[i].toStdString();
        // A snapshot's times are dates, its store's amounts of data in units.
        // (a user snapshot has no time of its source: "not set").
        EXPECT_FALSE(report.filter(QRegularExpression(QStringLiteral("^            Source Time         (") + DATE +
                                                      QStringLiteral("|not set)$")))
                         .isEmpty())
            << run.mqOut.constData();
        EXPECT_FALSE(report.filter(QRegularExpression(QStringLiteral("^            Repository Time     ") + DATE +
                                                      QStringLiteral("$")))
                         .isEmpty())
            << run.mqOut.constData();
        EXPECT_FALSE(report.filter(QRegularExpression(QStringLiteral("^        Total File Data        ") + AMOUNT +
                                                      QStringLiteral("$")))
                         .isEmpty())
            << run.mqOut.constData();

        // The analysis prints the logical size of every snapshot; a second
        // run finds them analysed and asks for nothing.
        int pages = 0;
        int const snapshots = statisticsItems(pages).value(QStringLiteral("Snapshot"));
        ASSERT_GT(snapshots, 0);
        run = metrics({QStringLiteral("-a")});
        ASSERT_EQ(run.miCode, 0) << run.mqError.constData();
        QStringList const listing = lines(run.mqOut);
        QRegularExpression const logicalSize(QStringLiteral("^Logical Size {8}") + AMOUNT + QStringLiteral("$"));
        EXPECT_EQ(listing.filter(logicalSize).size(), snapshots) << run.mqOut.constData();
        int const analyses = feed.hub().traceLines(QStringLiteral("repository"), QStringLiteral("Analyze ")).size();
        EXPECT_GT(analyses, 0);
        run = metrics({QStringLiteral("-a")});
        ASSERT_EQ(run.miCode, 0) << run.mqError.constData();
        EXPECT_EQ(lines(run.mqOut).filter(logicalSize).size(), snapshots);
        EXPECT_EQ(feed.hub().traceLines(QStringLiteral("repository"), QStringLiteral("Analyze ")).size(), analyses);

        // The log request makes the repository write its statistics.
        run = metrics({QStringLiteral("-l")});
        EXPECT_EQ(run.miCode, 0) << run.mqError.constData();
        EXPECT_TRUE(run.mqOut.isEmpty());
        EXPECT_TRUE(feed.logKeeper().waitFor(QStringLiteral("Repository statistics %1h")));

        // Snapshots enough for more than one page of the listing.
        for (int i = 0; i < 105; ++i)
            ASSERT_TRUE(feed.userSnapshot(QStringLiteral("snap %1").arg(i)));
        pages = 0;
        QMap<QString, int> const items = statisticsItems(pages);
        ASSERT_GT(pages, 1) << items.value(QStringLiteral("Snapshot")) << " snapshots, "
                            << items.value(QStringLiteral("Instance")) << " instances";
        run = metrics({QStringLiteral("--snapshots")});
        ASSERT_EQ(run.miCode, 0) << run.mqError.constData();
        QStringList const paged = lines(run.mqOut);
        EXPECT_EQ(paged.count(QStringLiteral("Snapshot")), items.value(QStringLiteral("Snapshot")));
        EXPECT_EQ(paged.filter(QRegularExpression(QStringLiteral("^Instance [0-9a-f]+$"))).size(),
                  items.value(QStringLiteral("Instance")));
        EXPECT_TRUE(paged.contains(QStringLiteral("Label               snap 104")));
        EXPECT_EQ(paged.filter(QRegularExpression(QStringLiteral("^Repository Time     ") + DATE + QStringLiteral("$")))
                      .size(),
                  items.value(QStringLiteral("Snapshot")))
            << run.mqOut.constData();
        EXPECT_EQ(paged.filter(QRegularExpression(QStringLiteral("^Total Stream Data       ") + AMOUNT +
                                                  QStringLiteral("$")))
                      .size(),
                  items.value(QStringLiteral("Streams")))
            << run.mqOut.constData();
        // Every page was acknowledged: the service serves the next client.
        int again = 0;
        EXPECT_EQ(statisticsItems(again), items);

        ASSERT_TRUE(feed.stopRepository());
        struct CaseS {
            char const* mpcOption;
            char const* mpcError;
        } const stopped[] = {{"-d", "No reply received from repository\n"},
                             {"-l", "No reply received from repository\n"},
                             {"-s", "No reply received from repository statistics\n"},
                             {"-a", "No reply received from repository statistics\n"}};
        for (CaseS const& c : stopped) {
            run = metrics({QString::fromLatin1(c.mpcOption)});
            EXPECT_EQ(run.miCode, 1) << c.mpcOption;
            EXPECT_EQ(run.mqError, QByteArray(c.mpcError)) << c.mpcOption;
        }
    }));
}
