// The copies of the work files taken after a distribution: what is copied,
// what is removed, and what a failure leaves.

#include "ui/distributedcopies.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace {

// The number of bytes written is compared with the size, so a short write counts as failure. The
// file is closed when the function returns, which makes the content visible to the code under
// test.
bool writeFile(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The marker keeps a file that cannot be opened apart from an empty one, which would also read as
// no bytes.
QByteArray readFile(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

// Each test gets its own temporary directory with an empty working directory. The directory for
// the copies is only named here, not created, so a test that needs earlier copies has to make it
// first.
class DistributedCopiesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(moDir.isValid());
        msWorking = moDir.filePath(QStringLiteral("ui"));
        msDistributed = distributedPath(msWorking);
        ASSERT_TRUE(QDir().mkpath(msWorking));
    }

    QString working(QString const& name) const { return msWorking + QLatin1Char('/') + name; }
    QString distributed(QString const& name) const { return msDistributed + QLatin1Char('/') + name; }
    QStringList distributedNames() const
    {
        // System makes broken links appear and Hidden makes names with a leading dot appear, so
        // that leftovers of either sort spoil the exact comparison.
        return QDir(msDistributed).entryList(QDir::Files | QDir::System | QDir::Hidden, QDir::Name);
    }

    // Removes the whole tree when the fixture is destroyed, so the tests need no clean-up of their
    // own.
    QTemporaryDir moDir;
    QString msWorking;
    QString msDistributed;
};

} // namespace

TEST_F(DistributedCopiesTest, CopiesTheFlowTheAssignmentsAndExactlyTheCurrentGroups)
{
    ASSERT_TRUE(writeFile(working(QStringLiteral("dataflow.dfl")), "<DataFlow>new</DataFlow>"));
    ASSERT_TRUE(writeFile(working(QStringLiteral("policy-assignments.pla")), "<PolicyAssignments/>"));
    ASSERT_TRUE(writeFile(working(QStringLiteral("Sales.res")), "sales"));
    ASSERT_TRUE(writeFile(working(QStringLiteral("finance.plc")), "not a group"));
    // A link is no work file of the console's.
    ASSERT_TRUE(QFile::link(working(QStringLiteral("Sales.res")), working(QStringLiteral("Linked.res"))));
    // The last distribution's copies, with a group that is gone since.
    ASSERT_TRUE(QDir().mkpath(msDistributed));
    ASSERT_TRUE(writeFile(distributed(QStringLiteral("dataflow.dfl")), "old"));
    ASSERT_TRUE(writeFile(distributed(QStringLiteral("Gone.res")), "gone"));
    // A link where a copy goes is replaced, not written through.
    QString const outside = moDir.filePath(QStringLiteral("outside"));
    // Lies outside both directories, so its content changes only if a copy is written through the
    // link.
    ASSERT_TRUE(writeFile(outside, "keep"));
    ASSERT_TRUE(QFile::link(outside, distributed(QStringLiteral("policy-assignments.pla"))));

    ASSERT_TRUE(saveDistributedCopies(msWorking));
    // The exact list also proves that finance.plc and Linked.res were not copied and that Gone.res
    // was removed.
    EXPECT_EQ(distributedNames(),
              (QStringList{QStringLiteral("Sales.res"), QStringLiteral("dataflow.dfl"),
                           QStringLiteral("policy-assignments.pla")}));
    EXPECT_EQ(readFile(distributed(QStringLiteral("dataflow.dfl"))), "<DataFlow>new</DataFlow>");
    EXPECT_EQ(readFile(distributed(QStringLiteral("policy-assignments.pla"))), "<PolicyAssignments/>");
    // Reading follows links, so the content check above would pass for a link written through as
    // well. This check and the one on the outside file rule that out.
    EXPECT_FALSE(QFileInfo(distributed(QStringLiteral("policy-assignments.pla"))).isSymLink());
    EXPECT_EQ(readFile(distributed(QStringLiteral("Sales.res"))), "sales");
    EXPECT_EQ(readFile(outside), "keep");
}

TEST_F(DistributedCopiesTest, AWorkFileThatCannotBeReadLeavesTheOldCopiesAsTheyWere)
{
    ASSERT_TRUE(QDir().mkpath(msDistributed));
    ASSERT_TRUE(writeFile(distributed(QStringLiteral("dataflow.dfl")), "old flow"));
    ASSERT_TRUE(writeFile(distributed(QStringLiteral("policy-assignments.pla")), "old assignments"));
    ASSERT_TRUE(writeFile(distributed(QStringLiteral("Gone.res")), "gone"));
    // The new flow is readable, so replacing copies one by one would already have overwritten the
    // old one before the missing assignments were noticed.
    ASSERT_TRUE(writeFile(working(QStringLiteral("dataflow.dfl")), "new flow"));
    ASSERT_TRUE(writeFile(working(QStringLiteral("Sales.res")), "sales"));

    // No assignments.
    EXPECT_FALSE(saveDistributedCopies(msWorking));
    // Nothing was added or removed either: Sales.res is absent and Gone.res is still there.
    EXPECT_EQ(distributedNames(),
              (QStringList{QStringLiteral("Gone.res"), QStringLiteral("dataflow.dfl"),
                           QStringLiteral("policy-assignments.pla")}));
    EXPECT_EQ(readFile(distributed(QStringLiteral("dataflow.dfl"))), "old flow");

    // The data flow a link: not copied either.
    ASSERT_TRUE(writeFile(working(QStringLiteral("policy-assignments.pla")), "new assignments"));
    // QFile::link() does not replace an existing file, so the name has to be free first.
    ASSERT_TRUE(QFile::remove(working(QStringLiteral("dataflow.dfl"))));
    // The target is readable, so the refusal below comes from the link itself and not from a
    // failing read.
    ASSERT_TRUE(QFile::link(working(QStringLiteral("Sales.res")), working(QStringLiteral("dataflow.dfl"))));
    EXPECT_FALSE(saveDistributedCopies(msWorking));
    EXPECT_EQ(readFile(distributed(QStringLiteral("policy-assignments.pla"))), "old assignments");
    EXPECT_EQ(readFile(distributed(QStringLiteral("Gone.res"))), "gone");
}
