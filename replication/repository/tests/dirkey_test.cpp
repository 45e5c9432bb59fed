#include "replication/repository/directorypages.h"
#include "replication/repository/directoryroom.h"
#include "replication/repository/dirkey.h"

#include "baselibrary/bplustree.h"

#include <QHash>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// A directory's file node with its Data stream in memory.
class MemoryDirectory : public DirectoryNode {
public:
    MemoryDirectory(std::uint64_t id, std::uint32_t type) : mulId(id), muiType(type) {}

    std::uint64_t fileId() const override { return mulId; }
    std::uint32_t type() const override { return muiType; }
    bool openData(std::uint32_t) override { return mbHasData; }
    bool createData() override
    {
        mbHasData = true;
        return true;
    }
    std::uint64_t dataSize() override { return static_cast<std::uint64_t>(mqData.size()); }
    unsigned read(std::uint64_t offset, void* buffer, unsigned length) override
    {
        ++muiReads;
        if (mbFailReads || offset >= static_cast<std::uint64_t>(mqData.size()))
            return 0;
        unsigned const n = std::min<unsigned>(length, static_cast<unsigned>(mqData.size() - offset));
        std::memcpy(buffer, mqData.constData() + offset, n);
        return n;
    }
    bool write(std::uint64_t offset, void const* buffer, unsigned length, std::uint32_t) override
    {
        if (offset + length > static_cast<std::uint64_t>(mqData.size()))
            mqData.resize(static_cast<qsizetype>(offset + length), '\0');
        std::memcpy(mqData.data() + offset, buffer, length);
        return true;
    }
    bool truncate(std::uint64_t size) override
    {
        mqData.resize(static_cast<qsizetype>(size));
        return true;
    }

    std::uint64_t mulId;
    std::uint32_t muiType;
    bool mbHasData = false;
    bool mbFailReads = false;
    unsigned muiReads = 0;
    QByteArray mqData;
};

// A store with a real directory index in a temporary directory.
class MemoryStore : public DirectoryHost {
public:
    // A store's index has nodes of 4096 bytes, which hold keys of names up to
    // 983 units; larger nodes let the page code meet the longest names.
    explicit MemoryStore(std::uint64_t storeId = 1, bool caseSensitive = true, unsigned nodeSize = 4096)
        : mulStoreId(storeId), mbCaseSensitive(caseSensitive)
    {
        EXPECT_TRUE(moDirectory.isValid());
        EXPECT_TRUE(moIndex.create(moDirectory.filePath(QStringLiteral("files.tree")), nodeSize));
    }

    std::uint64_t storeId() const override { return mulStoreId; }
    bool caseSensitive() const override { return mbCaseSensitive; }
    Quarn::BPlusTree& directoryIndex() override { return moIndex; }
    std::shared_ptr<DirectoryNode> openDirectory(std::uint64_t fileId) override { return mtNodes.value(fileId); }
    void entryAdded(std::uint32_t type) override { ++(type == DirKey::DIRECTORY ? muiDirectories : muiFiles); }
    DirectoryRoom* pageRoom() override { return mpoRoom; }

    // A directory with its parent entry, as a new directory starts.
    std::shared_ptr<MemoryDirectory> directory(std::uint64_t id, std::uint64_t parent)
    {
        auto node = std::make_shared<MemoryDirectory>(id, DirKey::DIRECTORY);
        mtNodes.insert(id, node);
        EXPECT_TRUE(DirectoryPages(*this).setParent(*node, parent));
        return node;
    }

    std::uint64_t mulStoreId;
    bool mbCaseSensitive;
    QTemporaryDir moDirectory;
    Quarn::BPlusTree moIndex;
    QHash<std::uint64_t, std::shared_ptr<MemoryDirectory>> mtNodes;
    unsigned muiDirectories = 0;
    unsigned muiFiles = 0;
    DirectoryRoom* mpoRoom = nullptr;
};

constexpr std::uint32_t FILE_TYPE = 1;

DirKey keyFor(std::uint64_t directory, QString const& name, std::uint64_t fileId, std::uint32_t type,
              bool caseSensitive = true)
{
    DirKey key(directory, DirKey::fold(name, caseSensitive), type);
    key.setFileId(fileId);
    return key;
}

// The key of a name as a lookup finds it in the index.
bool lookUp(MemoryStore& store, std::uint64_t directory, QString const& name, DirKey& found)
{
    found = DirKey(directory, DirKey::fold(name, store.mbCaseSensitive), 0);
    return store.moIndex.find(static_cast<Quarn::BPlusTree::Key&>(found));
}

QByteArray fromHex(char const* hex)
{
    return QByteArray::fromHex(QByteArray(hex));
}

std::uint32_t word(QByteArray const& data, unsigned offset)
{
    return qFromLittleEndian<quint32>(data.constData() + offset);
}

std::uint64_t quad(QByteArray const& data, unsigned offset)
{
    return qFromLittleEndian<quint64>(data.constData() + offset);
}

} // namespace

TEST(DirKeyTest, StoredFormIsByteExact)
{
    DirKey key(0x1122334455667788ull, QStringLiteral("ab"), 2);
    EXPECT_EQ(key.stored().toHex(),
              fromHex("0000000000000000"   // position
                      "0000000000000000"   // file id
                      "01000000"           // link id
                      "02000000"           // type word
                      "72172277"           // hash
                      "00000000"           // hash sequence
                      "02000000"           // name length
                      "00000000"           // reserved
                      "8877665544332211"   // directory id
                      "6100620000 00"      // "ab" and its terminator
                      )
                  .toHex());
    EXPECT_EQ(key.size(), 54u);

    key.setPosition(0x1020);
    key.setFileId(0xabcdef);
    key.setLiveOnly(true);
    EXPECT_EQ(key.stored().left(24).toHex(), QByteArray("2010000000000000efcdab00000000000100000002000080"));
    EXPECT_EQ(DirKey().stored(), QByteArray(56, '\0'));
}

TEST(DirKeyTest, HashIsTheNameHashXorTheIdHash)
{
    struct Case {
        std::uint64_t id;
        char16_t const* name;
        std::uint32_t hash;
    };
    Case const cases[] = {
        {5, u"a", 0x64},
        {0x100000000ull, u"ab", 0x670},
        {0x1122334455667788ull, u"ab", 0x77221772},
        {0x8000000000000001ull, u"longer file name.txt", 0x09079d75},
        {0xfedcba9876543210ull, u"Verzeichnis \u00e4\u00f6\u00fc", 0x8afe33bc},
        {1, u"", 0x1},
    };
    for (Case const& c : cases) {
        QString const name = QString::fromUtf16(c.name);
        EXPECT_EQ(DirKey::hashOf(c.id, name), c.hash) << qPrintable(name);
        DirKey const key(c.id, name, 0);
        EXPECT_EQ(key.hash().hash, c.hash);
        EXPECT_EQ(word(key.stored(), DirKey::HASH), c.hash);
        EXPECT_EQ(key.linkId(), 0u);
    }
}

TEST(DirKeyTest, RenamedKeyKeepsWhatItNamesAndRestoreTakesOnlyTheValue)
{
    DirKey from = keyFor(7, QStringLiteral("old"), 0x99, FILE_TYPE);
    from.setLinkId(3);
    from.setLiveOnly(true);
    from.setPosition(64);
    DirKey const moved(from, 8, QStringLiteral("new"));
    EXPECT_EQ(moved.fileId(), 0x99u);
    EXPECT_EQ(moved.linkId(), 3u);
    EXPECT_EQ(moved.type(), FILE_TYPE);
    EXPECT_TRUE(moved.liveOnly());
    EXPECT_EQ(moved.position(), 0u);
    EXPECT_EQ(moved.id(), 8u);
    EXPECT_EQ(moved.hash().hash, DirKey::hashOf(8, QStringLiteral("new")));

    DirKey changed(from);
    changed.setType(DirKey::DIRECTORY);
    EXPECT_EQ(changed.typeWord(), 0x80000002u);
    changed.setLiveOnly(false);
    EXPECT_EQ(changed.typeWord(), 2u);

    QByteArray stored = from.stored();
    Quarn::BPlusTree::KeyData const data{stored.data(), static_cast<unsigned>(stored.size())};
    DirKey probe(7, QStringLiteral("old"), 0);
    EXPECT_TRUE(probe.equal(data));
    EXPECT_TRUE(probe.restore(data));
    EXPECT_EQ(probe.stored(), from.stored());
    DirKey other(7, QStringLiteral("olD"), 0);
    EXPECT_FALSE(other.equal(data));
    DirKey longer(7, QStringLiteral("older"), 0);
    EXPECT_FALSE(longer.equal(data));
    EXPECT_FALSE(longer.restore(data));
}

TEST(DirectoryPagesTest, PageAfterInsertsAndRemovesIsByteExact)
{
    MemoryStore store;
    auto dir = store.directory(0x10, 0x01);
    EXPECT_EQ(dir->mqData.size(), 4096);
    EXPECT_EQ(dir->mqData.left(32),
              fromHex("00100000" "00000000" "0100000000000000" "01000000" "02000000" "0000000000000000"));
    DirectoryPages pages(store);
    DirKey a = keyFor(0x10, QStringLiteral("a"), 0x20, FILE_TYPE);
    DirKey bc = keyFor(0x10, QStringLiteral("bc"), 0x30, DirKey::DIRECTORY);
    DirKey def = keyFor(0x10, QStringLiteral("def"), 0x40, FILE_TYPE);
    ASSERT_TRUE(pages.insert(0, *dir, a, QStringLiteral("a")));
    ASSERT_TRUE(pages.insert(0, *dir, bc, QStringLiteral("bc")));
    ASSERT_TRUE(pages.insert(0, *dir, def, QStringLiteral("def")));
    EXPECT_EQ(a.position(), 32u);
    EXPECT_EQ(bc.position(), 64u);
    EXPECT_EQ(def.position(), 100u);
    store.mtNodes.insert(0x30, std::make_shared<MemoryDirectory>(0x30, DirKey::DIRECTORY));
    ASSERT_TRUE(pages.remove(bc, DirectoryPages::DoNotForceRemove));

    QByteArray expected(4096, '\0');
    auto put = [&expected](unsigned offset, char const* hex) {
        QByteArray const bytes = fromHex(hex);
        std::memcpy(expected.data() + offset, bytes.constData(), static_cast<size_t>(bytes.size()));
    };
    // Parent entry, cut to its room by the first insert.
    put(0, "20000000" "00000000" "0100000000000000" "01000000" "02000000");
    // "a", which took over the removed entry's bytes as its slack.
    put(32, "44000000" "01000000" "2000000000000000" "01000000" "01000000" "61000000");
    // The removed "bc" entry, left as slack of "a".
    put(64, "24000000" "02000000" "3000000000000000" "01000000" "02000000" "62006300" "0000");
    // "def", to the end of the page.
    put(100, "9c0f0000" "03000000" "4000000000000000" "01000000" "01000000" "640065006600" "0000");
    EXPECT_EQ(dir->mqData.size(), 4096);
    EXPECT_EQ(dir->mqData.left(136).toHex(), expected.left(136).toHex());
    EXPECT_EQ(dir->mqData.mid(136), expected.mid(136));

    DirKey found;
    EXPECT_FALSE(lookUp(store, 0x10, QStringLiteral("bc"), found));
    ASSERT_TRUE(lookUp(store, 0x10, QStringLiteral("def"), found));
    EXPECT_EQ(found.position(), 100u);
    EXPECT_EQ(found.fileId(), 0x40u);
    EXPECT_EQ(store.muiFiles, 2u);
    EXPECT_EQ(store.muiDirectories, 1u);

    // The merged room is found again by the next insert.
    DirKey gh = keyFor(0x10, QStringLiteral("gh"), 0x50, FILE_TYPE);
    ASSERT_TRUE(pages.insert(0, *dir, gh, QStringLiteral("gh")));
    EXPECT_EQ(gh.position(), 64u);
    EXPECT_EQ(word(dir->mqData, 32), 32u);
    EXPECT_EQ(word(dir->mqData, 64), 36u);
}

namespace {

// One step of a directory's life: a name inserted, or removed again.
struct PageStepS {
    bool mbInsert;
    QString msName;
};

// A directory of several pages, then the changes of the case, applied to
// two stores alike.
std::vector<PageStepS> pageSteps(std::vector<PageStepS> const& changes)
{
    std::vector<PageStepS> steps;
    for (int i = 0; i < 800; ++i)
        steps.push_back({true, QStringLiteral("file-%1.txt").arg(i, 4, 10, QLatin1Char('0'))});
    steps.insert(steps.end(), changes.begin(), changes.end());
    return steps;
}

} // namespace

TEST(DirectoryPagesTest, InsertsPlaceEntriesAsAScanFromTheFirstPageWouldWithFewerReads)
{
    struct CaseS {
        char const* mszName;
        std::vector<PageStepS> mtChanges;
    };
    std::vector<CaseS> const cases = {
        {"appends of names as long as the others", {{true, QStringLiteral("file-9999.txt")}}},
        // A short name fits the slack that ends a full page of longer ones.
        {"short names in the slack of early pages",
         {{true, QStringLiteral("a")}, {true, QStringLiteral("b")}, {true, QStringLiteral("cd")},
          {true, QStringLiteral("a-much-longer-name-than-any-other-entry-of-the-directory")}}},
        // Room that a removal gives an early page is taken by the next insert.
        {"removals in early pages",
         {{false, QStringLiteral("file-0003.txt")}, {false, QStringLiteral("file-0004.txt")},
          {true, QStringLiteral("new-name-0001")}, {false, QStringLiteral("file-0200.txt")},
          {true, QStringLiteral("new-name-0002")}, {true, QStringLiteral("new-name-0003")}}},
    };
    for (CaseS const& c : cases) {
        SCOPED_TRACE(c.mszName);
        MemoryStore scanned;
        MemoryStore remembered;
        DirectoryRoom room;
        remembered.mpoRoom = &room;
        auto plain = scanned.directory(0x10, 0x01);
        auto hinted = remembered.directory(0x10, 0x01);
        DirectoryPages scannedPages(scanned);
        DirectoryPages rememberedPages(remembered);
        QHash<QString, std::uint64_t> ids;
        std::uint64_t nextId = 0x100;
        for (PageStepS const& step : pageSteps(c.mtChanges)) {
            if (step.mbInsert) {
                ids.insert(step.msName, nextId);
                DirKey one = keyFor(0x10, step.msName, nextId, FILE_TYPE);
                DirKey two = keyFor(0x10, step.msName, nextId, FILE_TYPE);
                ++nextId;
                ASSERT_TRUE(scannedPages.insert(0, *plain, one, step.msName));
                ASSERT_TRUE(rememberedPages.insert(0, *hinted, two, step.msName));
                EXPECT_EQ(one.position(), two.position()) << step.msName.toStdString();
            } else {
                DirKey one;
                DirKey two;
                ASSERT_TRUE(lookUp(scanned, 0x10, step.msName, one));
                ASSERT_TRUE(lookUp(remembered, 0x10, step.msName, two));
                ASSERT_TRUE(scannedPages.remove(one, DirectoryPages::DoNotForceRemove));
                ASSERT_TRUE(rememberedPages.remove(two, DirectoryPages::DoNotForceRemove));
            }
        }
        EXPECT_GT(plain->mqData.size(), 10 * 4096);
        EXPECT_EQ(plain->mqData, hinted->mqData);
        EXPECT_LT(hinted->muiReads * 4, plain->muiReads);
        // What the store's index holds is the same too.
        for (auto it = ids.cbegin(); it != ids.cend(); ++it) {
            DirKey one;
            DirKey two;
            bool const inOne = lookUp(scanned, 0x10, it.key(), one);
            EXPECT_EQ(inOne, lookUp(remembered, 0x10, it.key(), two)) << it.key().toStdString();
            if (inOne)
                EXPECT_EQ(one.position(), two.position()) << it.key().toStdString();
        }
    }
}

TEST(DirectoryPagesTest, EntryRoomGrowsByFourBytesForEveryTwoUnits)
{
    EXPECT_EQ(DirectoryPages::entryRoom(0), 32u);
    EXPECT_EQ(DirectoryPages::entryRoom(1), 32u);
    EXPECT_EQ(DirectoryPages::entryRoom(2), 36u);
    EXPECT_EQ(DirectoryPages::entryRoom(3), 36u);
    EXPECT_EQ(DirectoryPages::entryRoom(4), 40u);
    EXPECT_EQ(DirectoryPages::entryRoom(2032), 4096u);
}

TEST(DirectoryPagesTest, LongestNameTakesAWholeNewPageAndLongerIsRefused)
{
    MemoryStore store(1, true, 16384);
    auto dir = store.directory(0x10, 0x01);
    DirectoryPages pages(store);
    QString const longest(2032, QLatin1Char('x'));
    DirKey key = keyFor(0x10, longest, 0x20, FILE_TYPE);
    ASSERT_TRUE(pages.insert(0, *dir, key, longest));
    EXPECT_EQ(key.position(), 4096u);
    EXPECT_EQ(dir->mqData.size(), 8192);
    EXPECT_EQ(word(dir->mqData, 4096), 4096u);
    EXPECT_EQ(word(dir->mqData, 4096 + 4), 2032u);

    QString const tooLong(2033, QLatin1Char('y'));
    DirKey refused = keyFor(0x10, tooLong, 0x21, FILE_TYPE);
    QByteArray const before = dir->mqData;
    EXPECT_FALSE(pages.insert(0, *dir, refused, tooLong));
    EXPECT_EQ(dir->mqData, before);
}

TEST(DirectoryPagesTest, ANameTooLongForTheIndexLeavesThePageAsItWas)
{
    MemoryStore store;
    auto dir = store.directory(0x10, 0x01);
    DirectoryPages pages(store);
    QByteArray const before = dir->mqData;
    QString const name(984, QLatin1Char('n'));
    DirKey key = keyFor(0x10, name, 0x20, FILE_TYPE);
    EXPECT_FALSE(pages.insert(0, *dir, key, name));
    EXPECT_EQ(dir->mqData, before);
    EXPECT_EQ(store.muiFiles, 0u);
    QString const fits(983, QLatin1Char('n'));
    DirKey fitting = keyFor(0x10, fits, 0x20, FILE_TYPE);
    EXPECT_TRUE(pages.insert(0, *dir, fitting, fits));
}

TEST(DirectoryPagesTest, NamesThatCannotStandInADirectoryAreRefused)
{
    MemoryStore store;
    auto dir = store.directory(0x10, 0x01);
    DirectoryPages pages(store);
    QByteArray const before = dir->mqData;
    QString const names[] = {QString(), QStringLiteral("."), QStringLiteral(".."), QStringLiteral("a/b"),
                             QStringLiteral("/"), QString(QStringLiteral("a")) + QChar(0) + QStringLiteral("b")};
    for (QString const& name : names) {
        DirKey key = keyFor(0x10, name, 0x20, FILE_TYPE);
        EXPECT_FALSE(pages.insert(0, *dir, key, name)) << qPrintable(name);
        DirKey found;
        EXPECT_FALSE(lookUp(store, 0x10, name, found));
    }
    EXPECT_EQ(dir->mqData, before);
    EXPECT_EQ(store.muiFiles, 0u);
    // Names that only look like them are fine.
    for (QString const& name : {QStringLiteral("..."), QStringLiteral(".a"), QStringLiteral("a\\b")}) {
        DirKey key = keyFor(0x10, name, 0x20, FILE_TYPE);
        EXPECT_TRUE(pages.insert(0, *dir, key, name)) << qPrintable(name);
    }
}

TEST(DirectoryPagesTest, AFailedIndexInsertTakesTheEntryBackOut)
{
    MemoryStore store;
    auto dir = store.directory(0x10, 0x01);
    DirectoryPages pages(store);
    DirKey a = keyFor(0x10, QStringLiteral("a"), 0x20, FILE_TYPE);
    ASSERT_TRUE(pages.insert(0, *dir, a, QStringLiteral("a")));
    QByteArray const before = dir->mqData;

    ASSERT_TRUE(store.moIndex.close());
    // An entry split off an old one is merged back.
    DirKey b = keyFor(0x10, QStringLiteral("b"), 0x21, FILE_TYPE);
    EXPECT_FALSE(pages.insert(0, *dir, b, QStringLiteral("b")));
    EXPECT_EQ(dir->mqData, before);

    // A whole new page is taken off again.
    QString const longest(2032, QLatin1Char('x'));
    DirKey big = keyFor(0x10, longest, 0x22, FILE_TYPE);
    EXPECT_FALSE(pages.insert(0, *dir, big, longest));
    EXPECT_EQ(dir->mqData, before);
    EXPECT_EQ(store.muiFiles, 1u);
}

TEST(DirectoryPagesTest, AFailedIndexRemovePutsTheEntryBack)
{
    MemoryStore store;
    auto dir = store.directory(0x10, 0x01);
    DirectoryPages pages(store);
    DirKey a = keyFor(0x10, QStringLiteral("a"), 0x20, FILE_TYPE);
    DirKey b = keyFor(0x10, QStringLiteral("b"), 0x21, FILE_TYPE);
    ASSERT_TRUE(pages.insert(0, *dir, a, QStringLiteral("a")));
    ASSERT_TRUE(pages.insert(0, *dir, b, QStringLiteral("b")));
    QByteArray const before = dir->mqData;
    ASSERT_TRUE(store.moIndex.close());
    EXPECT_FALSE(pages.remove(b, DirectoryPages::ForceRemove));
    EXPECT_EQ(dir->mqData, before);
    ASSERT_TRUE(store.moIndex.open(store.moDirectory.filePath(QStringLiteral("files.tree"))));
    EXPECT_TRUE(pages.remove(b, DirectoryPages::ForceRemove));
    EXPECT_EQ(word(dir->mqData, 32), 4064u);
}

TEST(DirectoryPagesTest, RemovingAnEntryThatIsNotThereChangesNothing)
{
    MemoryStore store;
    auto dir = store.directory(0x10, 0x01);
    DirectoryPages pages(store);
    DirKey a = keyFor(0x10, QStringLiteral("a"), 0x20, FILE_TYPE);
    ASSERT_TRUE(pages.insert(0, *dir, a, QStringLiteral("a")));
    QByteArray const before = dir->mqData;
    DirKey wrongId(a);
    wrongId.setFileId(0x99);
    EXPECT_FALSE(pages.remove(wrongId, DirectoryPages::ForceRemove));
    DirKey parent = keyFor(0x10, QString(), 0x01, FILE_TYPE);
    EXPECT_FALSE(pages.remove(parent, DirectoryPages::ForceRemove));
    EXPECT_EQ(dir->mqData, before);
}

TEST(DirectoryPagesTest, FirstEntryOfALaterPageBecomesAFreeEntryTakenWhole)
{
    MemoryStore store(1, true, 16384);
    auto dir = store.directory(0x10, 0x01);
    DirectoryPages pages(store);
    QString const big(2000, QLatin1Char('b'));
    QString const fill(2016, QLatin1Char('f'));
    DirKey filler = keyFor(0x10, fill, 0x20, FILE_TYPE);
    ASSERT_TRUE(pages.insert(0, *dir, filler, fill));
    DirKey second = keyFor(0x10, big, 0x21, FILE_TYPE);
    ASSERT_TRUE(pages.insert(0, *dir, second, big));
    ASSERT_EQ(second.position(), 4096u);

    ASSERT_TRUE(pages.remove(second, DirectoryPages::ForceRemove));
    EXPECT_EQ(word(dir->mqData, 4096), 4096u);
    EXPECT_EQ(word(dir->mqData, 4096 + 4), 0u);
    EXPECT_EQ(quad(dir->mqData, 4096 + 8), 0u);
    EXPECT_EQ(word(dir->mqData, 4096 + 16), 1u);

    DirKey small = keyFor(0x10, QStringLiteral("s"), 0x22, FILE_TYPE);
    ASSERT_TRUE(pages.insert(0, *dir, small, QStringLiteral("s")));
    EXPECT_EQ(small.position(), 4096u);
    EXPECT_EQ(word(dir->mqData, 4096), 4096u);
    EXPECT_EQ(dir->mqData.size(), 8192);
}

TEST(DirectoryPagesTest, ANonEmptyDirectoryIsRemovedOnlyByForce)
{
    MemoryStore store;
    auto root = store.directory(0x10, 0x10);
    auto sub = store.directory(0x30, 0x10);
    DirectoryPages pages(store);
    DirKey subKey = keyFor(0x10, QStringLiteral("sub"), 0x30, DirKey::DIRECTORY);
    ASSERT_TRUE(pages.insert(0, *root, subKey, QStringLiteral("sub")));
    EXPECT_TRUE(pages.emptyDirectory(subKey));
    DirKey inner = keyFor(0x30, QStringLiteral("inner"), 0x40, FILE_TYPE);
    ASSERT_TRUE(pages.insert(0, *sub, inner, QStringLiteral("inner")));
    EXPECT_FALSE(pages.emptyDirectory(subKey));
    EXPECT_EQ(pages.parentId(*sub), 0x10u);

    QByteArray const before = root->mqData;
    EXPECT_FALSE(pages.remove(subKey, DirectoryPages::DoNotForceRemove));
    EXPECT_EQ(root->mqData, before);
    DirKey found;
    EXPECT_TRUE(lookUp(store, 0x10, QStringLiteral("sub"), found));

    // A directory that cannot be read whole does not count as empty.
    sub->mbFailReads = true;
    EXPECT_FALSE(pages.emptyDirectory(subKey));
    EXPECT_FALSE(pages.remove(subKey, DirectoryPages::DoNotForceRemove));
    sub->mbFailReads = false;

    EXPECT_TRUE(pages.remove(subKey, DirectoryPages::ForceRemove));
    EXPECT_FALSE(lookUp(store, 0x10, QStringLiteral("sub"), found));
}

TEST(DirectoryPagesTest, AnInvalidEntryStopsTheScan)
{
    MemoryStore store;
    auto dir = store.directory(0x10, 0x01);
    DirectoryPages pages(store);
    DirKey a = keyFor(0x10, QStringLiteral("a"), 0x20, FILE_TYPE);
    ASSERT_TRUE(pages.insert(0, *dir, a, QStringLiteral("a")));
    // Length 40 with a name of 9 units, which would need 44 bytes.
    qToLittleEndian<quint32>(40, dir->mqData.data() + 32);
    qToLittleEndian<quint32>(9, dir->mqData.data() + 36);
    EXPECT_FALSE(DirectoryPages::validEntry(dir->mqData.constData(), 32));
    QByteArray const before = dir->mqData;
    DirKey b = keyFor(0x10, QStringLiteral("b"), 0x21, FILE_TYPE);
    EXPECT_FALSE(pages.insert(0, *dir, b, QStringLiteral("b")));
    EXPECT_EQ(dir->mqData, before);
    DirectoryPages::displayPage(dir->mqData.constData());
}

TEST(DirectoryPagesTest, LiveOnlyEntriesAreMarkedAndNotCounted)
{
    MemoryStore store;
    auto dir = store.directory(0x10, 0x01);
    DirectoryPages pages(store);
    DirKey live = keyFor(0x10, QStringLiteral("live"), 0x20, FILE_TYPE);
    ASSERT_TRUE(pages.insert(DirectoryPages::LIVE_ONLY_OPERATION, *dir, live, QStringLiteral("live")));
    EXPECT_TRUE(live.liveOnly());
    EXPECT_EQ(word(dir->mqData, 32 + 20), 0x80000001u);
    EXPECT_EQ(store.muiFiles, 0u);
    DirKey found;
    ASSERT_TRUE(lookUp(store, 0x10, QStringLiteral("live"), found));
    EXPECT_TRUE(found.liveOnly());

    found.setLiveOnly(false);
    ASSERT_TRUE(pages.liveOnly(found));
    EXPECT_EQ(word(dir->mqData, 32 + 20), 1u);
    DirKey again;
    ASSERT_TRUE(lookUp(store, 0x10, QStringLiteral("live"), again));
    EXPECT_FALSE(again.liveOnly());

    // A store with id 0 counts nothing.
    MemoryStore unnumbered(0);
    auto other = unnumbered.directory(0x10, 0x01);
    DirKey plain = keyFor(0x10, QStringLiteral("plain"), 0x20, FILE_TYPE);
    ASSERT_TRUE(DirectoryPages(unnumbered).insert(0, *other, plain, QStringLiteral("plain")));
    EXPECT_EQ(unnumbered.muiFiles, 0u);
}

TEST(DirectoryPagesTest, CaseInsensitiveStoreFindsEitherSpellingOfOneEntry)
{
    MemoryStore store(1, false);
    auto dir = store.directory(0x10, 0x01);
    DirectoryPages pages(store);
    DirKey key = keyFor(0x10, QStringLiteral("ReadMe.TXT"), 0x20, FILE_TYPE, false);
    ASSERT_TRUE(pages.insert(0, *dir, key, QStringLiteral("ReadMe.TXT")));
    DirKey found;
    ASSERT_TRUE(lookUp(store, 0x10, QStringLiteral("README.txt"), found));
    EXPECT_EQ(found.position(), 32u);
    EXPECT_EQ(dir->mqData.mid(32 + 24, 4), QByteArray("R\0e\0", 4));
    EXPECT_TRUE(pages.remove(found, DirectoryPages::DoNotForceRemove));
}

TEST(DirectoryPagesTest, EqualHashesInOneDirectoryGetKeysOfTheirOwn)
{
    MemoryStore store;
    auto dir = store.directory(0x10, 0x01);
    DirectoryPages pages(store);
    // "a0" and "b " hash alike: 0x61 * 16 + 0x30 == 0x62 * 16 + 0x20.
    ASSERT_EQ(DirKey::hashOf(0x10, QStringLiteral("a0")), DirKey::hashOf(0x10, QStringLiteral("b ")));
    DirKey first = keyFor(0x10, QStringLiteral("a0"), 0x20, FILE_TYPE);
    DirKey second = keyFor(0x10, QStringLiteral("b "), 0x21, FILE_TYPE);
    ASSERT_TRUE(pages.insert(0, *dir, first, QStringLiteral("a0")));
    ASSERT_TRUE(pages.insert(0, *dir, second, QStringLiteral("b ")));
    DirKey found;
    ASSERT_TRUE(lookUp(store, 0x10, QStringLiteral("b "), found));
    EXPECT_EQ(found.fileId(), 0x21u);
    ASSERT_TRUE(lookUp(store, 0x10, QStringLiteral("a0"), found));
    EXPECT_EQ(found.fileId(), 0x20u);
    EXPECT_TRUE(pages.remove(found, DirectoryPages::DoNotForceRemove));
    ASSERT_TRUE(lookUp(store, 0x10, QStringLiteral("b "), found));
    EXPECT_EQ(found.fileId(), 0x21u);
}

TEST(DirectoryPagesTest, InsertInParentNeedsADirectoryThatOpens)
{
    MemoryStore store;
    auto dir = store.directory(0x10, 0x01);
    DirectoryPages pages(store);
    DirKey key = keyFor(0x10, QStringLiteral("x"), 0x20, FILE_TYPE);
    EXPECT_FALSE(pages.insertInParent(0, keyFor(0x01, QStringLiteral("f"), 0x10, FILE_TYPE), key, QStringLiteral("x")));
    EXPECT_FALSE(
        pages.insertInParent(0, keyFor(0x01, QStringLiteral("d"), 0x99, DirKey::DIRECTORY), key, QStringLiteral("x")));
    ASSERT_TRUE(
        pages.insertInParent(0, keyFor(0x01, QStringLiteral("d"), 0x10, DirKey::DIRECTORY), key, QStringLiteral("x")));
    DirKey found;
    ASSERT_TRUE(lookUp(store, 0x10, QStringLiteral("x"), found));
    EXPECT_EQ(found.position(), 32u);
}
