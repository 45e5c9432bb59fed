// What the sinks read of capture records without a store: source paths and
// their streams, and the chains of extended attributes.

#include "capturerecords.h"

#include "replication/repository/nodeinfo.h"
#include "replication/repository/repositorywindowsea.h"
#include "replication/repository/repositorywindowspaths.h"

#include <gtest/gtest.h>

namespace {

struct SplitCase {
    char const* full;
    char const* prefix;
    char separator;
    Qt::CaseSensitivity sensitivity;
    SourcePaths::MatchE match;
    QStringList path;
};

TEST(SourcePathsTest, SourcePathsMatchTheFolderByWholeNames)
{
    SplitCase const cases[] = {
        {"/data/a/b", "/data", '/', Qt::CaseSensitive, SourcePaths::eInside, {"a", "b"}},
        {"/data", "/data", '/', Qt::CaseSensitive, SourcePaths::eInside, {}},
        {"/data/", "/data/", '/', Qt::CaseSensitive, SourcePaths::eInside, {}},
        {"/data/x", "/data/", '/', Qt::CaseSensitive, SourcePaths::eInside, {"x"}},
        {"/x/y", "/", '/', Qt::CaseSensitive, SourcePaths::eInside, {"x", "y"}},
        // A stream without a folder takes the whole tree, from the root.
        {"/x/y", "", '/', Qt::CaseSensitive, SourcePaths::eInside, {"x", "y"}},
        {"C:\\x", "", '\\', Qt::CaseInsensitive, SourcePaths::eInside, {"C:", "x"}},
        {"/", "", '/', Qt::CaseSensitive, SourcePaths::eInside, {}},
        {"//x", "", '/', Qt::CaseSensitive, SourcePaths::eBadName, {}},
        {"/x/../y", "", '/', Qt::CaseSensitive, SourcePaths::eBadName, {}},
        // A longer name that begins with the folder's name is outside it.
        {"/database/a", "/data", '/', Qt::CaseSensitive, SourcePaths::eOutside, {}},
        {"/Data/a", "/data", '/', Qt::CaseSensitive, SourcePaths::eOutside, {}},
        {"C:\\Data\\a.TXT", "c:\\data", '\\', Qt::CaseInsensitive, SourcePaths::eInside, {"a.TXT"}},
        {"C:\\Database", "c:\\data", '\\', Qt::CaseInsensitive, SourcePaths::eOutside, {}},
        // A backslash is an ordinary character of a Linux name.
        {"/data/a\\b", "/data", '/', Qt::CaseSensitive, SourcePaths::eInside, {"a\\b"}},
        {"/data/a//b", "/data", '/', Qt::CaseSensitive, SourcePaths::eBadName, {}},
        {"/data//a", "/data", '/', Qt::CaseSensitive, SourcePaths::eBadName, {}},
        {"/data/a/", "/data", '/', Qt::CaseSensitive, SourcePaths::eBadName, {}},
        {"/data/./a", "/data", '/', Qt::CaseSensitive, SourcePaths::eBadName, {}},
        {"/data/a/../../etc", "/data", '/', Qt::CaseSensitive, SourcePaths::eBadName, {}},
        {"/data/..", "/data", '/', Qt::CaseSensitive, SourcePaths::eBadName, {}},
        {"C:\\data\\..\\x", "C:\\data", '\\', Qt::CaseInsensitive, SourcePaths::eBadName, {}},
    };
    for (SplitCase const& test : cases) {
        QStringList path{QStringLiteral("stale")};
        EXPECT_EQ(SourcePaths::split(path, QString::fromUtf8(test.full), QString::fromUtf8(test.prefix),
                                     QLatin1Char(test.separator), test.sensitivity),
                  test.match)
            << test.full;
        EXPECT_EQ(path, test.path) << test.full;
    }
}

TEST(SourcePathsTest, StreamNamesOfThePathBlock)
{
    struct {
        char const* typed;
        std::uint32_t offset;
        char const* stream;
    } const cases[] = {
        {"", 0, "Data"},
        {"Report.doc", 10, "Data"},
        {"Report.doc::$DATA", 10, "Data"},
        {"Report.doc::$data", 10, "Data"},
        {"Report.doc:", 10, "Data"},
        {"Report.doc:Zone:$DATA", 10, ":Zone"},
        {"Report.doc:Zone", 10, ":Zone"},
        // An offset past the text reads as no suffix.
        {"abc", 99, "Data"},
    };
    for (auto const& test : cases) {
        CaptureRecord record(ePacketCreateWin);
        LogPath const block = record.path("/d/x", false, test.typed, test.offset);
        EXPECT_EQ(SourcePaths::streamName(block), QString::fromUtf8(test.stream)) << test.typed;
    }
}

TEST(SourcePathsTest, PathBlockOffsetsAreCheckedAgainstTheirTexts)
{
    CaptureRecord record(ePacketCreateWin);
    LogPath block = record.path("/d/file:s", false, "File:s", 4);
    QString text;
    ASSERT_TRUE(SourcePaths::fullPath(text, block));
    EXPECT_EQ(text, QStringLiteral("/d/file"));
    ASSERT_TRUE(SourcePaths::typedName(text, block));
    EXPECT_EQ(text, QStringLiteral("File"));
    ASSERT_TRUE(SourcePaths::parentAndTypedName(text, block));
    EXPECT_EQ(text, QStringLiteral("/d/File"));

    block.fileNameOffset = 100;
    EXPECT_FALSE(SourcePaths::fullPath(text, block));
    block.altFileNameOffset = 100;
    EXPECT_FALSE(SourcePaths::typedName(text, block));
    block.parentNameOffset = 100;
    EXPECT_FALSE(SourcePaths::parentAndTypedName(text, block));
    block.path = nullptr;
    block.fileNameOffset = 1;
    EXPECT_FALSE(SourcePaths::fullPath(text, block));
}

// ---- Extended attributes ------------------------------------------------------------------

QList<QByteArray> names(QList<EaEntry> const& entries)
{
    QList<QByteArray> out;
    for (EaEntry const& entry : entries)
        out.append(entry.mqName);
    return out;
}

TEST(EaListTest, PackingTwoEntriesGivesTheChainByteForByte)
{
    QList<EaEntry> entries;
    entries.append({1, "abc", "x"});
    entries.append({0, "defgh", "yz"});
    QByteArray const packed = EaList::packEaList(entries);
    // 8 + 3 + 1 + 1 = 13, padded to 16; then 8 + 5 + 1 + 2 = 16.
    QByteArray const expected = QByteArray::fromHex("10000000" "01" "03" "0100" "61626300" "78" "000000"
                                                    "00000000" "00" "05" "0200" "6465666768" "00" "797a");
    EXPECT_EQ(packed.toHex(), expected.toHex());
    EXPECT_EQ(packed.size(), 32);
    EXPECT_TRUE(EaList::packEaList({}).isEmpty());
}

TEST(EaListTest, ParsingFoldsWindowsNamesAndKeepsLinuxNames)
{
    QByteArray const chain = CaptureRecord::eaChain(
        {CaptureRecord::eaEntry("user.Mixed", "v1", 0x80), CaptureRecord::eaEntry("$RxCscFlags$", "z"),
         CaptureRecord::eaEntry("user.b", "")});
    QList<EaEntry> const folded = EaList::parseEaList(chain.constData(), unsigned(chain.size()), false);
    EXPECT_EQ(names(folded), (QList<QByteArray>{"USER.MIXED", "USER.B"}));
    ASSERT_EQ(folded.size(), 2);
    EXPECT_EQ(folded[0].muiFlags, 0x80);
    EXPECT_EQ(folded[0].mqValue, QByteArray("v1"));
    EXPECT_TRUE(folded[1].mqValue.isEmpty());

    QList<EaEntry> const kept = EaList::parseEaList(chain.constData(), unsigned(chain.size()), true);
    EXPECT_EQ(names(kept), (QList<QByteArray>{"user.Mixed", "user.b"}));
    // What packing gives, parsing gives back.
    QByteArray const again = EaList::packEaList(kept);
    EXPECT_EQ(names(EaList::parseEaList(again.constData(), unsigned(again.size()), true)), names(kept));
}

TEST(EaListTest, AMalformedEntryEndsTheListKeepingWhatCameBefore)
{
    QByteArray chain = CaptureRecord::eaChain({CaptureRecord::eaEntry("a", "1"), CaptureRecord::eaEntry("b", "2")});
    // The second entry (at 12) claims a value longer than the chain.
    QByteArray broken = chain;
    broken[12 + 6] = char(0xFF);
    EXPECT_EQ(names(EaList::parseEaList(broken.constData(), unsigned(broken.size()), true)),
              (QList<QByteArray>{"a"}));
    // The first entry's offset points past the end, or inside itself.
    QByteArray far = chain;
    far[0] = char(0x7F);
    EXPECT_TRUE(EaList::parseEaList(far.constData(), unsigned(far.size()), true).isEmpty());
    QByteArray inside = chain;
    inside[0] = 4;
    EXPECT_TRUE(EaList::parseEaList(inside.constData(), unsigned(inside.size()), true).isEmpty());
    // Fewer bytes than an entry head, or none at all.
    EXPECT_TRUE(EaList::parseEaList(chain.constData(), 7, true).isEmpty());
    EXPECT_TRUE(EaList::parseEaList(nullptr, 40, true).isEmpty());
}

TEST(EaListTest, MergingReplacesMovesAndRemoves)
{
    QList<EaEntry> existing{{0, "A", "1"}, {0, "B", "2"}, {0, "C", "3"}};
    EaList::mergeEaList(existing, {{0, "A", "new"}, {0, "B", ""}, {0, "D", "4"}, {0, "X", ""}});
    EXPECT_EQ(names(existing), (QList<QByteArray>{"C", "A", "D"}));
    EXPECT_EQ(existing[1].mqValue, QByteArray("new"));
    EaList::mergeEaList(existing, {{0, "C", ""}, {0, "A", ""}, {0, "D", ""}});
    EXPECT_TRUE(existing.isEmpty());
}

} // namespace
