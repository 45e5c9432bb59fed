// Hard-link groups: order, completeness, records read twice, matching.

#include "replication/resync/linkdata.h"
#include "replication/resync/resyncrecord.h"

#include <QtEndian>

#include <gtest/gtest.h>

namespace {

LinkInfo identity(unsigned links)
{
    return LinkInfo{0x0803, 0x77, 4096, links, 1700000000, 1700000100};
}

QStringList order(LinkData::Group const& group)
{
    QStringList out;
    for (LinkData::LinkPathPtr const& path : group.mtPaths)
        out.append(QString::number(path->muiParentId) + QLatin1Char(':') + path->msName);
    return out;
}

QByteArray record(LinkInfo const& info, QList<LinkPath> const& paths)
{
    LinkData::Group group;
    group.moInfo = info;
    for (LinkPath const& path : paths)
        group.mtPaths.append(std::make_shared<LinkPath>(path));
    Quarn::PackBuffer out;
    EXPECT_TRUE(LinkData::write(out, group));
    Quarn::Extent const bytes = out.extentWithoutSize();
    return QByteArray(bytes.data(), bytes.size());
}

} // namespace

TEST(LinkDataTest, PathsSortByParentThenNameUnderTheCaseRule)
{
    struct Case {
        char const* what;
        Qt::CaseSensitivity cs;
        QList<LinkPath> added;
        QStringList expected;
    };
    QList<Case> const cases = {
        {"case-insensitive names", Qt::CaseInsensitive, {{5, "b"}, {5, "A"}}, {"5:A", "5:b"}},
        {"case-sensitive names", Qt::CaseSensitive, {{5, "b"}, {5, "A"}, {5, "a"}}, {"5:A", "5:a", "5:b"}},
        {"smaller parent first",
         Qt::CaseSensitive,
         {{9, "a"}, {3, "z"}, {0xFFFFFFFF00ULL, "a"}},
         {"3:z", "9:a", "1099511627520:a"}},
        {"equal paths kept, the later after",
         Qt::CaseInsensitive,
         {{5, "x"}, {5, "X"}, {4, "y"}},
         {"4:y", "5:x", "5:X"}},
    };
    for (Case const& c : cases) {
        LinkData links(c.cs);
        for (LinkPath const& path : c.added)
            links.add(identity(9), path);
        LinkData::Group const* group = links.find(identity(9));
        ASSERT_NE(group, nullptr) << c.what;
        EXPECT_EQ(order(*group), c.expected) << c.what;
    }
}

TEST(LinkDataTest, GroupIsCompleteAtItsLinkCount)
{
    LinkData links(Qt::CaseSensitive);
    EXPECT_FALSE(links.add(identity(3), {1, QStringLiteral("a")}));
    EXPECT_FALSE(links.add(identity(3), {2, QStringLiteral("b")}));
    // Another size or time of the same file is still the same identity.
    LinkInfo other = identity(3);
    other.muiDataSize = 1;
    EXPECT_TRUE(links.add(other, {3, QStringLiteral("c")}));
    EXPECT_EQ(links.count(), 1);
    EXPECT_EQ(links.find(identity(3))->moInfo.muiDataSize, 4096u);
    LinkInfo elsewhere = identity(3);
    elsewhere.muiFileIndex = 0x78;
    EXPECT_EQ(links.find(elsewhere), nullptr);
}

TEST(LinkDataTest, FileRecordGivesIdentityAndPath)
{
    ResyncRecord::Fields fields;
    fields.muiParentId = 12;
    fields.muiId = 13;
    fields.muiVolumeSerial = 0x0803;
    fields.muiFileIndex = 0x77;
    fields.muiFileSize = 4096;
    fields.muiType = ResyncRecord::eFile;
    fields.muiLinkCount = 2;
    ResyncRecord file;
    file.build(fields, {1}, QStringLiteral("x.txt"));
    LinkData links(Qt::CaseSensitive);
    EXPECT_FALSE(links.addFile(file, QStringLiteral("x.txt")));
    LinkData::Group const* group = links.find(identity(2));
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->moInfo.muiLinkCount, 2u);
    EXPECT_EQ(order(*group), QStringList{QStringLiteral("12:x.txt")});
}

TEST(LinkDataTest, SecondReadReplacesThePaths)
{
    LinkData links(Qt::CaseSensitive);
    QByteArray const first = record(identity(2), {{7, "b"}, {3, "a"}});
    QByteArray const second = record(identity(2), {{8, "c"}});
    Quarn::UnpackBuffer in;
    in.reset(first);
    ASSERT_TRUE(links.read(in));
    EXPECT_EQ(order(*links.find(identity(2))), (QStringList{"7:b", "3:a"}));
    in.reset(second);
    ASSERT_TRUE(links.read(in));
    EXPECT_EQ(order(*links.find(identity(2))), QStringList{"8:c"});
    EXPECT_EQ(links.count(), 1);
    EXPECT_FALSE(links.find(identity(2))->mtPaths[0]->mbPresent);
}

TEST(LinkDataTest, RecordWhosePathCountRunsPastItChangesNothing)
{
    LinkData links(Qt::CaseSensitive);
    QByteArray bytes = record(identity(2), {{7, "b"}});
    // The count follows three u64 and three u32.
    for (unsigned count : {2u, 0x20000000u}) {
        QByteArray bad = bytes;
        qToLittleEndian<quint32>(count, bad.data() + 36);
        Quarn::UnpackBuffer in;
        in.reset(bad);
        EXPECT_FALSE(links.read(in)) << count;
        EXPECT_EQ(links.count(), 0) << count;
    }
}

TEST(LinkDataTest, MatchNeedsTheSameParent)
{
    LinkData links(Qt::CaseInsensitive);
    links.add(identity(3), {4, QStringLiteral("a")});
    links.add(identity(3), {5, QStringLiteral("Name")});
    links.add(identity(3), {6, QStringLiteral("c")});
    LinkData::Group const& group = *links.find(identity(3));
    EXPECT_EQ(links.match(group, {5, QStringLiteral("NAME")}), 1);
    EXPECT_EQ(links.match(group, {6, QStringLiteral("Name")}), group.mtPaths.size());
    EXPECT_EQ(links.match(group, {5, QStringLiteral("other")}), group.mtPaths.size());
}
