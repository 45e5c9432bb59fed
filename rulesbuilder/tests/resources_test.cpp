/*
 * Reads resource group files from a temporary copy of the fixtures and checks what the reader
 * makes of them. A table of cases compares members, returned count and the messages captured
 * during read(); a second test changes a file after the reader is built to show when its checksum
 * is taken.
 */
#include "rulesbuilder/resources.h"

#include "rulesbuildertest.h"

#include <vector>

using namespace RulesBuilderTest;

namespace {

// The file name goes without ".res", and an expected line may contain the saves mark.
struct GroupCase {
    char const* mpcFile;
    std::vector<char const*> mtMembers;
    std::vector<char const*> mtLines;
};

} // namespace

// Each group file gives its members in file order and exactly these lines
// (the saves folder stands as @SAVES@).
TEST(ResourcesTest, GroupFilesGiveTheirMembersAndMessages)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    copyFixtures(dir.path());
    // A wrong group name only warns and keeps the members, a second group is ignored, and
    // "Repeated" keeps duplicates and an empty name, giving 3.
    std::vector<GroupCase> const cases = {
        {"Sales", {"sales1@host-s1", "sales2@host-s2", "sales3@host-s3"}, {}},
        {"Marketing",
         {"mkt1@host-k1", "mkt2@host-k2", "mkt3@host-k3"},
         {"Warning 10095: Resource group file 'Marketing.res contains unexpected group name 'marketing'"}},
        {"Nogroup", {}, {}},
        {"Twogroups",
         {"first@host-1"},
         {"Warning 10096: Resource group file 'Twogroups.res' contains more than one group definition"}},
        {"Broken",
         {},
         {"Error 10098: Error reading '@SAVES@/Broken.res' Opening and ending tag mismatch. Line 5 Col 10",
          "Warning 10097: Failed to read resource group 'Broken'"}},
        {"Missing", {}, {"Warning 10097: Failed to read resource group 'Missing'"}},
        {"Repeated", {"twice@host-t", "", "twice@host-t"}, {}},
    };
    for (GroupCase const& c : cases) {
        SCOPED_TRACE(c.mpcFile);
        Compiler compiler(1);
        QString const path = dir.path() + QLatin1Char('/') + QString::fromLatin1(c.mpcFile) + QStringLiteral(".res");
        Resources group(path, &compiler);
        // No valid count is negative, so -1 shows if read() never ran.
        int count = -1;
        QStringList const messages = reported([&] { count = group.read(); });
        QStringList expected;
        for (char const* line : c.mtLines)
            expected.append(QString::fromUtf8(line).replace(SAVES_MARK, dir.path()));
        EXPECT_EQ(lines(messages), lines(expected));
        // An unreadable file counts 0 like an empty group; only the messages tell them apart.
        EXPECT_EQ(count, static_cast<int>(c.mtMembers.size()));
        QStringList members;
        for (ResourceNode const& member : group.members())
            members.append(member.moNode.fullName());
        QStringList wanted;
        for (char const* member : c.mtMembers)
            wanted.append(QString::fromUtf8(member));
        EXPECT_EQ(members, wanted);
        EXPECT_EQ(group.baseName(), QString::fromLatin1(c.mpcFile));
    }
}

// The checksum is the file's as it was when the reader was made.
TEST(ResourcesTest, ChecksumIsTakenWhenTheReaderIsMade)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    copyFixtures(dir.path());
    QString const path = dir.path() + QStringLiteral("/Sales.res");
    quint32 const before = fileCrc(path);
    Resources group(path, nullptr);
    ASSERT_TRUE(writeText(path, QByteArrayLiteral("<root/>")));
    EXPECT_EQ(group.crc(), before);
    // Proves the rewrite changed the checksum, without which the check above would show nothing.
    EXPECT_NE(fileCrc(path), before);
    // A missing file gives this value, even with no compiler to report to.
    EXPECT_EQ(Resources(dir.path() + QStringLiteral("/Missing.res"), nullptr).crc(), 0xFFFFFFFFu);
}
