// A store's statistics in its three forms, as golden text: the HTML rows, the
// binary reply's keys and the repository statistics records. Figures that
// move with caching and clocks are shown as "#".

#include "storereadingtest.h"

#include "baselibrary/convertabledatasize.h"

#include <gtest/gtest.h>

namespace {

// Keys whose values depend on caches or clocks.
bool moving(QString const& name)
{
    return name.contains(QLatin1String("Cache")) || name.contains(QLatin1String("Time")) ||
           name == QLatin1String("Destination");
}

// One line per item, "name type value", nested lists indented.
void dump(Quarn::XmlList const& list, QStringList& lines, QString const& indent = QString())
{
    // Items come out in the list's own order, so the golden texts below also fix the order in
    // which a reply holds its keys.
    for (Quarn::XmlListIterator it = list.first(); !it.isNull(); it.next()) {
        QString const name = it.name();
        if (it.type() == Quarn::XmlList::eTypeList) {
            Quarn::XmlList inner;
            inner.clear();
            list.get(inner, it);
            // A nested list gives a line with its name alone, without type or value, and its items
            // follow two spaces deeper. SnapShotList, SnapShotEntry and Id thus stand at indents
            // 0, 2 and 4.
            lines << indent + name;
            dump(inner, lines, indent + QStringLiteral("  "));
            continue;
        }
        QString value;
        // Bytes are written as hex digits, so a file handle in the reply can be compared with the
        // toHex() of a handle the test builds itself.
        if (it.type() == Quarn::XmlList::eTypeByteArray) {
            QByteArray bytes;
            list.get(bytes, it);
            value = QString::fromLatin1(bytes.toHex());
        } else {
            // Each number is read into a variable of the item's own width, and a flag into a bool.
            // The type itself is printed too, so True in a line of type 7 stands for a real flag
            // and not for the text "True".
            switch (it.type()) {
            case Quarn::XmlList::eTypeUint32: {
                unsigned number = 0;
                list.get(number, it);
                value = QString::number(number);
                break;
            }
            case Quarn::XmlList::eTypeUint64: {
                unsigned long long number = 0;
                list.get(number, it);
                value = QString::number(number);
                break;
            }
            case Quarn::XmlList::eTypeBool: {
                bool flag = false;
                list.get(flag, it);
                value = flag ? QStringLiteral("True") : QStringLiteral("False");
                break;
            }
            // Types without a case above are read as text, as for the labels and names, which show
            // as type 2.
            default:
                list.get(value, it);
                break;
            }
        }
        // Only the value is masked. The type stays in the line, as in "StoreNodeCacheSize 4 #", so
        // a moving key that disappears or changes its type still fails the comparison.
        lines << indent + name + QLatin1Char(' ') + QString::number(int(it.type())) + QLatin1Char(' ') +
                     (moving(name) ? QStringLiteral("#") : value);
    }
}

// Builds one store with snapshots of several kinds and states for the tests of the three forms.
// They share its numbers: store 0x81, which is 129 in decimal, and snapshot instances 1 to 5.
class StoreStatistics : public StoreReadingTest {
protected:
    // Html rows with the cache figures masked.
    static QStringList rows(QStringList const& html)
    {
        QStringList out;
        // Taken by value because the line may be cut below; the caller's list stays as it was.
        for (QString line : html) {
            // The marker searched for is 14 characters long, so the cut falls just behind it and
            // the row keeps its name and layout while its figure becomes "#". Each cache row must
            // hold the marker, because the cut is counted from where it is found.
            if (line.contains(QLatin1String("Cache")))
                line = line.left(line.indexOf(QLatin1String("align=\"right\">")) + 14) + QLatin1Char('#');
            out << line;
        }
        return out;
    }

    // A store with the tree, an initial snapshot, a policy snapshot, a
    // validation snapshot, a user snapshot and a policy snapshot being
    // retired.
    void makeSnapshots()
    {
        makeStore(0x81);
        makeTree();
        // The numbers 11, 12 and 13 return in the binary form as Policy, OpId and Ruleset, and the
        // text as Label. They differ from each other so that swapped fields would show. This
        // snapshot becomes instance 2, after the initial one.
        ASSERT_TRUE(mpoStore->snapshot(0, true, 11, 12, 13, {}, QStringLiteral("Nightly")));
        // Takes instance 3, which is why the user snapshot below is instance 4 and not 3. Changing
        // the order of these calls changes the handles that the binary form's test expects.
        ASSERT_NE(mpoStore->validateSnapshot(), 0u);
        // The entry of a user snapshot has a label but no Policy, OpId or Ruleset key, and it
        // reads Indexed False where the policy snapshot reads True.
        ASSERT_TRUE(mpoStore->userSnapshot(0, 13, QStringLiteral("Mine")));
        ASSERT_TRUE(mpoStore->snapshot(0, true, 11, 12, 13, {}, QStringLiteral("Later")));
        // The current instance is now the one labelled "Later". It has to be still retiring when
        // the statistics are read: the HTML count includes it, while the two lists leave it out.
        ASSERT_TRUE(mpoStore->deleteSnapshot(mpoStore->currentInstance()));
        ASSERT_TRUE(mpoStore->isSnapshotRetiring(mpoStore->currentInstance()));
    }
};

TEST_F(StoreStatistics, TheHtmlRows)
{
    makeSnapshots();
    QStringList html;
    mpoStore->statistics(html);
    // The row pattern has no closing tags, and the last line of the table is spelled in another
    // letter case than the first. The comparison is exact, so both belong to the golden text.
    QString const row = QStringLiteral("<TR><TD>%1<TD align=\"right\">%2");
    // Counts that follow from the tree are written out. Open files and node data are read back
    // from figures(), so these rows check that both ways of asking agree; nothing may change the
    // store between the two calls.
    QStringList const expected{
        QStringLiteral("<TABLE>"),
        row.arg(QStringLiteral("StoreId"), QStringLiteral("0000000081")),
        row.arg(QStringLiteral("Active"), QStringLiteral("true")),
        row.arg(QStringLiteral("Marked for Deletion"), QStringLiteral("false")),
        row.arg(QStringLiteral("Directories"), QStringLiteral("3")),
        row.arg(QStringLiteral("Files"), QStringLiteral("3")),
        row.arg(QStringLiteral("Dirty Files"), QStringLiteral("0")),
        row.arg(QStringLiteral("Open Files"), QString::number(mpoStore->figures().muiOpenFiles)),
        row.arg(QStringLiteral("Directory Cache Hits"), QStringLiteral("#")),
        row.arg(QStringLiteral("Directory Cache Misses"), QStringLiteral("#")),
        row.arg(QStringLiteral("Directory Cache Size"), QStringLiteral("#")),
        row.arg(QStringLiteral("File Node Total Data"),
                Quarn::ConvertableDataSize::normalised(mpoStore->figures().mulTotalNodeData)),
        row.arg(QStringLiteral("File Node Used Data"),
                Quarn::ConvertableDataSize::normalised(mpoStore->figures().mulUsedNodeData)),
        row.arg(QStringLiteral("File Node Cache Hits"), QStringLiteral("#")),
        row.arg(QStringLiteral("File Node Cache Misses"), QStringLiteral("#")),
        row.arg(QStringLiteral("File Node Cache Size"), QStringLiteral("#")),
        row.arg(QStringLiteral("File Pointer Cache Hits"), QStringLiteral("#")),
        row.arg(QStringLiteral("File Pointer Cache Misses"), QStringLiteral("#")),
        row.arg(QStringLiteral("File Pointer Cache Size"), QStringLiteral("#")),
        // Every snapshot file counts here, whatever its type or state.
        row.arg(QStringLiteral("Snapshots"), QStringLiteral("5")),
        QStringLiteral("</Table>")};
    // Both sides are joined into one string because googletest then shows a difference line by
    // line instead of two long lists.
    EXPECT_EQ(rows(html).join(QLatin1Char('\n')).toStdString(), expected.join(QLatin1Char('\n')).toStdString());
    Store::FiguresS const f = mpoStore->figures();
    // The used node data is a whole number of blocks, and the total is larger than the used part,
    // not merely equal to it.
    EXPECT_EQ(f.mulUsedNodeData % Store::FILES_BLOCK_SIZE, 0u);
    EXPECT_GT(f.mulTotalNodeData, f.mulUsedNodeData);
    // The rows hide the cache figures behind "#", so the sizes are checked here to be more than
    // zero once the tree has been built.
    EXPECT_GT(f.muiNodeSize, 0u);
    EXPECT_GT(f.muiPointerSize, 0u);
    EXPECT_GT(f.muiDirectorySize, 0u);
}

TEST_F(StoreStatistics, AStoreOpenOnlyForDeletionHasTwoRows)
{
    makeStore(0x82);
    // The store is made inactive and then marked, and the fixture's own pointer is dropped before
    // the same id is opened again for deletion.
    mpoStore->setActive(false);
    ASSERT_TRUE(mpoStore->markForDeletion());
    mpoStore.reset();
    Store::Pointer store = Store::open(0x82, Store::ForDeletion);
    ASSERT_TRUE(store);
    // The pointer is valid although the store is not open. The statistics must therefore manage
    // without the figures of an open store, and they give the id and one row with an empty value.
    ASSERT_FALSE(store->isOpen());
    QStringList html;
    store->statistics(html);
    // The extra parentheses are needed: the preprocessor does not group by braces, so the commas
    // in the list would otherwise split it into several macro arguments.
    EXPECT_EQ(html, (QStringList{QStringLiteral("<TABLE>"),
                                 QStringLiteral("<TR><TD>StoreId<TD align=\"right\">0000000082"),
                                 QStringLiteral("<TR><TD>Waiting for Deletion<TD align=\"right\">"),
                                 QStringLiteral("</Table>")}));
}

TEST_F(StoreStatistics, TheBinaryForm)
{
    makeSnapshots();
    Quarn::XmlList list;
    list.clear();
    mpoStore->statistics(list);
    QStringList lines;
    dump(list, lines);
    // Only the policy and user snapshots are listed: not the initial one,
    // not the validation one and not the one being retired.
    QString const handle2 = QString::fromLatin1(
        FileHandle(mpoStore->rootId(), 0x81, FileHandle::eSnapshot, 2).toBytes().toHex());
    // The instances count up in the order of makeSnapshots: 1 initial, 2 "Nightly", 3 validation,
    // 4 "Mine", 5 "Later". Of these 2 and 4 are expected, in that order.
    QString const handle4 = QString::fromLatin1(
        FileHandle(mpoStore->rootId(), 0x81, FileHandle::eSnapshot, 4).toBytes().toHex());
    // The number after each key is its type: 2 for text, 4 and 6 for 32 and 64 bit numbers, 7 for
    // flags and 8 for bytes. A count that changes its width fails here even if its value is the
    // same. StoreId 129 is 0x81 in decimal.
    QStringList const expected{
        QStringLiteral("StoreId 6 129"),
        QStringLiteral("ReplayId 4 7"),
        QStringLiteral("StoreActive 7 True"),
        QStringLiteral("StoreMarkedForDeletion 7 False"),
        QStringLiteral("StoreDirecoryCount 6 3"),
        QStringLiteral("StoreFileCount 6 3"),
        QStringLiteral("StoreFileDirtyCount 6 0"),
        QStringLiteral("StoreFileTotalData 6 %1").arg(mpoStore->figures().mulTotalNodeData),
        QStringLiteral("StoreFileUsedData 6 %1").arg(mpoStore->figures().mulUsedNodeData),
        QStringLiteral("StoreFileOpenCount 4 %1").arg(mpoStore->figures().muiOpenFiles),
        QStringLiteral("StoreDirectoryCacheHits 6 #"),
        QStringLiteral("StoreDirectoryCacheMisses 6 #"),
        QStringLiteral("StoreDirectoryCacheSize 4 #"),
        QStringLiteral("StoreNodeCacheHits 6 #"),
        QStringLiteral("StoreNodeCacheMisses 6 #"),
        QStringLiteral("StoreNodeCacheSize 4 #"),
        QStringLiteral("StorePointerCacheHits 6 #"),
        QStringLiteral("StorePointerCacheMisses 6 #"),
        QStringLiteral("StorePointerCacheSize 4 #"),
        QStringLiteral("SnapShotList"),
        QStringLiteral("  SnapShotEntry"),
        QStringLiteral("    Id 8 ") + handle2,
        QStringLiteral("    Type 2 Policy"),
        QStringLiteral("    SourceTime 4 #"),
        QStringLiteral("    RepositoryTime 4 #"),
        QStringLiteral("    FileCount 6 3"),
        QStringLiteral("    DirectoryCount 6 3"),
        QStringLiteral("    DedupStreams 6 0"),
        QStringLiteral("    UniqueStreams 6 0"),
        QStringLiteral("    DedupSize 6 0"),
        QStringLiteral("    UniqueSize 6 0"),
        QStringLiteral("    NeedResync 7 False"),
        QStringLiteral("    DedupState 4 1"),
        QStringLiteral("    Policy 4 11"),
        QStringLiteral("    OpId 4 12"),
        QStringLiteral("    Ruleset 4 13"),
        QStringLiteral("    Label 2 Nightly"),
        QStringLiteral("    Indexed 7 True"),
        QStringLiteral("  SnapShotEntry"),
        QStringLiteral("    Id 8 ") + handle4,
        QStringLiteral("    Type 2 User"),
        QStringLiteral("    SourceTime 4 #"),
        QStringLiteral("    RepositoryTime 4 #"),
        QStringLiteral("    FileCount 6 3"),
        QStringLiteral("    DirectoryCount 6 3"),
        QStringLiteral("    DedupStreams 6 0"),
        QStringLiteral("    UniqueStreams 6 0"),
        QStringLiteral("    DedupSize 6 0"),
        QStringLiteral("    UniqueSize 6 0"),
        QStringLiteral("    NeedResync 7 False"),
        QStringLiteral("    DedupState 4 1"),
        QStringLiteral("    Label 2 Mine"),
        QStringLiteral("    Indexed 7 False")};
    EXPECT_EQ(lines.join(QLatin1Char('\n')).toStdString(), expected.join(QLatin1Char('\n')).toStdString());
}

TEST_F(StoreStatistics, TheRepositoryStatisticsForm)
{
    makeSnapshots();
    QList<QPair<QString, Quarn::XmlList>> items;
    // Two zeros set no time limits, so both listed snapshots come back. The calls with real bounds
    // are at the end of the test.
    mpoStore->statistics(items, 0, 0);
    QStringList lines;
    // Each item pairs the kind of a record with its keys. The kind becomes a line of its own and
    // the keys are indented below it, as a nested list would be.
    for (auto const& item : items) {
        lines << item.first;
        dump(item.second, lines, QStringLiteral("  "));
    }
    QString const text = lines.join(QLatin1Char('\n'));
    QStringList const instance{
        QStringLiteral("Instance"),
        QStringLiteral("  Destination 2 #"),
        QStringLiteral("  Machine 2 ") + stream().moSourceMachine.fullName(),
        QStringLiteral("  Store 2 Source files"),
        QStringLiteral("  InstanceType 2 Filesystem"),
        QStringLiteral("  Id 6 129"),
        QStringLiteral("  ReplayId 4 7"),
        QStringLiteral("  Active 7 True"),
        QStringLiteral("  MarkedForDeletion 7 False"),
        QStringLiteral("  DirectoryCount 6 3"),
        QStringLiteral("  FileCount 6 3"),
        QStringLiteral("  DirectoryCacheHits 6 #"),
        QStringLiteral("  DirectoryCacheMisses 6 #"),
        QStringLiteral("  DirectoryCacheSize 4 #"),
        QStringLiteral("  TotalNodeData 6 %1").arg(mpoStore->figures().mulTotalNodeData),
        QStringLiteral("  UsedNodeData 6 %1").arg(mpoStore->figures().mulUsedNodeData),
        QStringLiteral("  NodeCacheHits 6 #"),
        QStringLiteral("  NodeCacheMisses 6 #"),
        QStringLiteral("  NodeCacheSize 4 #"),
        QStringLiteral("  PointerCacheHits 6 #"),
        QStringLiteral("  PointerCacheMisses 6 #"),
        QStringLiteral("  PointerCacheSize 4 #")};
    // Only the start is compared because the snapshot records follow in the same text. Those are
    // looked at key by key below.
    EXPECT_TRUE(text.startsWith(instance.join(QLatin1Char('\n')))) << text.toStdString();
    // Two snapshot records, with the store's machine, name and type.
    EXPECT_EQ(items.size(), 3) << text.toStdString();
    QStringList types;
    // Item 0 is the record of the instance itself, so the snapshots start at 1.
    for (int i = 1; i < items.size(); ++i) {
        EXPECT_EQ(items[i].first, QStringLiteral("Snapshot"));
        QString type;
        // The lookup by name returns whether the key was there, so a missing key is reported as
        // such and not only as a wrong value.
        EXPECT_TRUE(items[i].second.get(type, QStringLiteral("Type")));
        types << type;
        QString store;
        EXPECT_TRUE(items[i].second.get(store, QStringLiteral("Store")));
        EXPECT_EQ(store, QStringLiteral("Source files"));
        unsigned replay = 0;
        EXPECT_TRUE(items[i].second.get(replay, QStringLiteral("ReplayId")));
        EXPECT_EQ(replay, 7u);
    }
    // The policy snapshot, instance 2, comes before the user snapshot, instance 4. The validation
    // snapshot and the retiring one have no record here either.
    EXPECT_EQ(types, (QStringList{QStringLiteral("Policy"), QStringLiteral("User")}));
    // Time bounds that hold no snapshot's source time list none.
    items.clear();
    mpoStore->statistics(items, 1, 2);
    // The bounds filter snapshots only. The record of the instance is still there, which makes one
    // item and not none.
    EXPECT_EQ(items.size(), 1);
    items.clear();
    // Both snapshots have a source time within one second of T0, so this window gives the instance
    // and two snapshots again, three items.
    mpoStore->statistics(items, T0 - 1, T0 + 1);
    EXPECT_EQ(items.size(), 3);
}

TEST_F(StoreStatistics, WithoutADirectoryIndexTheFiguresAreZero)
{
    // A store over its node files alone has no directory tree.
    Store::Pointer store =
        Store::openNodes(0x84, QDir(moDirectory.path()).filePath(QStringLiteral("nodes")), NodeInfo::eCaseSensitive,
                         1, true);
    ASSERT_TRUE(store);
    Store::FiguresS const f = store->figures();
    EXPECT_EQ(f.mulDirectoryHits, 0u);
    EXPECT_EQ(f.mulDirectoryMisses, 0u);
    EXPECT_EQ(f.muiDirectorySize, 0u);
    Quarn::XmlList list;
    list.clear();
    // The directory keys must be present even without an index: a reader of the reply finds a zero
    // and not a gap.
    store->statistics(list);
    // Both start at 1 so that a lookup that leaves its variable alone cannot pass for a figure of
    // zero.
    unsigned size = 1;
    unsigned long long hits = 1;
    EXPECT_TRUE(list.get(size, QStringLiteral("StoreDirectoryCacheSize")));
    EXPECT_TRUE(list.get(hits, QStringLiteral("StoreDirectoryCacheHits")));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(hits, 0u);
    QList<QPair<QString, Quarn::XmlList>> items;
    store->statistics(items, 0, 0);
    // Stops the test here when the list is empty, because items[0] is read next.
    ASSERT_FALSE(items.isEmpty());
    EXPECT_TRUE(items[0].second.get(size, QStringLiteral("DirectoryCacheSize")));
    EXPECT_EQ(size, 0u);
}

} // namespace
