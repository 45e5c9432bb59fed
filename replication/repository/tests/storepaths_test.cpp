/*
 * Runs a fixed table of path operations against a live store and against an in-memory tree model,
 * and compares the two after every step. The model gives the expected result of each operation.
 * The walks over the live tree and over its snapshots then check names, types, contents, file ids
 * and counts against it. Snapshots are compared with a frozen copy of the model, because the model
 * itself moves on with the live tree. The whole table runs once per case rule. The shorter tests
 * after it cover single edges: missing paths, extra streams, sparse ranges, end-of-stream reads,
 * marker handles and open handles across a rename.
 */
#include "storelistingtest.h"
#include "storepathstest.h"

#include "replication/repository/directorycheck.h"
#include "replication/repository/filenode.h"
#include "replication/repository/streamhandle.h"

#include "baselibrary/xmllist.h"

#include <iterator>

namespace {

// What a store's live tree should hold: each entry by its folded path, with
// its name as given and, for files, contents shared by every hard link.
class TreeModel {
public:
    // msName keeps the case of the name as first given, while the map key above it may be
    // lower-cased. mpoData is null for directories, so mbDirectory has to be tested before it is
    // dereferenced.
    struct NodeS {
        QString msName;
        bool mbDirectory = false;
        std::shared_ptr<QByteArray> mpoData;
    };

    // The case rule is fixed for the life of the model, since the keys already stored depend on
    // it.
    explicit TreeModel(bool caseSensitive) : mbCaseSensitive(caseSensitive) {}

    // Without case sensitivity the whole joined path is lower-cased, so "docs/NOTES.md" and
    // "Docs/Notes.md" both become "docs/notes.md". A key passed in again as a path gives the same
    // key.
    QString key(QStringList const& path) const
    {
        QString const joined = path.join(QLatin1Char('/'));
        return mbCaseSensitive ? joined : joined.toLower();
    }
    // An empty path means the root, which is not in the map. The pointer stays valid while other
    // entries are inserted, as std::map does not move its nodes, but not once the entry itself is
    // erased.
    NodeS* find(QStringList const& path)
    {
        if (path.isEmpty())
            return &moRoot;
        auto found = mtNodes.find(key(path));
        return found == mtNodes.end() ? nullptr : &found->second;
    }
    // Looks for entries at any depth below the path, and expects a path other than the root: an
    // empty one would give the prefix "/", with which no key starts.
    bool hasChildren(QStringList const& path) const
    {
        // The trailing slash keeps siblings apart: "Docs link" does not count as something inside
        // "Docs".
        QString const prefix = key(path) + QLatin1Char('/');
        for (auto const& [name, node] : mtNodes)
            if (name.startsWith(prefix))
                return true;
        return false;
    }
    // Missing directories above the last name, as a building lookup makes
    // them; false when a name on the way is a file.
    bool build(QStringList const& path)
    {
        // Stops before the last name, which is left to the caller: for "a/b/c" it handles "a" and
        // "a/b".
        for (int i = 1; i < path.size(); ++i) {
            QStringList const prefix = path.mid(0, i);
            if (NodeS* node = find(prefix)) {
                // A file on the way means its own parents exist already, so a refused build has
                // added nothing.
                if (!node->mbDirectory)
                    return false;
                continue;
            }
            mtNodes[key(prefix)] = {prefix.last(), true, nullptr};
        }
        return true;
    }

    // Creating over an existing entry succeeds and changes nothing: its type, its contents and the
    // case of its name stay. That is why "docs/notes.md", created late in the table, keeps the
    // name "Notes.md" when case is ignored.
    bool create(QStringList const& path, bool directory)
    {
        if (!build(path))
            return false;
        if (!find(path))
            mtNodes[key(path)] = {path.last(), directory, directory ? nullptr : std::make_shared<QByteArray>()};
        return true;
    }
    // The result is true even when there is nothing to write to; only missing tells the caller so.
    // A directory counts as found, but its data is left alone.
    bool write(QStringList const& path, std::uint64_t offset, QByteArray const& data, bool& missing)
    {
        NodeS* node = find(path);
        missing = node == nullptr;
        if (node != nullptr && !node->mbDirectory) {
            QByteArray& bytes = *node->mpoData;
            // Grows the file first, so a gap between the old end and the offset reads as zero
            // bytes, then overwrites in place. "TES" at offset 2 of "notes" needs 2 + 3 = 5 bytes,
            // so nothing grows and the result is "noTES".
            if (bytes.size() < qsizetype(offset) + data.size())
                bytes.resize(qsizetype(offset) + data.size(), '\0');
            bytes.replace(qsizetype(offset), data.size(), data);
        }
        return true;
    }
    // Shortens or extends, with the same treatment of missing paths and directories as write. In
    // the table "first quarter" cut to 5 is "first", and the following truncation to 9 gives
    // "first" and four zero bytes.
    bool truncate(QStringList const& path, std::uint64_t size, bool& missing)
    {
        NodeS* node = find(path);
        missing = node == nullptr;
        if (node != nullptr && !node->mbDirectory)
            node->mpoData->resize(qsizetype(size), '\0');
        return true;
    }
    bool remove(QStringList const& path)
    {
        NodeS* node = find(path);
        // The root is turned down before hasChildren is asked, and a directory has to be empty.
        // Together this keeps the rule that every entry's parents are in the map.
        if (node == nullptr || path.isEmpty() || (node->mbDirectory && hasChildren(path)))
            return false;
        // Drops only this name. The bytes live on as long as another hard link holds the shared
        // pointer.
        mtNodes.erase(key(path));
        return true;
    }
    // Both names end up holding the same byte array, so a write through one shows through the
    // other. Directories cannot be linked, and an existing destination is never replaced, unlike
    // in rename.
    bool link(QStringList const& source, QStringList const& destination)
    {
        NodeS* node = find(source);
        if (node == nullptr || node->mbDirectory)
            return false;
        std::shared_ptr<QByteArray> const data = node->mpoData;
        // The source has been checked by now, so a refused source leaves no new directories
        // behind. The build has to come before the insert to give the new name its parents.
        if (!build(destination) || find(destination))
            return false;
        mtNodes[key(destination)] = {destination.last(), false, data};
        return true;
    }
    // Moves an entry with everything below it by rewriting key prefixes, and may replace a file or
    // an empty directory at the destination.
    bool rename(QStringList const& source, QStringList const& destination)
    {
        NodeS* node = find(source);
        // The order matters: build runs last, so a missing source or the root creates nothing. The
        // node pointer survives the inserts that build makes.
        if (node == nullptr || source.isEmpty() || !build(destination))
            return false;
        QString const from = key(source);
        QString const to = key(destination);
        // A directory cannot go inside itself, so "Archive" to "Archive/Old/Inner" fails. The
        // slash keeps "Src" to "Src2" allowed. The same key counts as success.
        if (node->mbDirectory && (to == from || to.startsWith(from + QLatin1Char('/'))))
            return to == from;
        // Source and destination are one entry, perhaps spelled in another case. It must return
        // before the block below, which would erase the entry being renamed. The old spelling is
        // kept: "Docs/Empty" to "docs/EMPTY" changes nothing when case is ignored.
        if (to == from)
            return true;
        // A directory with content blocks the rename, as "Docs" does for "Archive/Old". Anything
        // else at the destination is dropped, as "Docs/Notes.md" is when "Src/Lib/Util.cpp" takes
        // its place.
        if (NodeS* existing = find(destination)) {
            if (existing->mbDirectory && hasChildren(destination))
                return false;
            mtNodes.erase(to);
        }
        // Moved entries are collected aside, so the walk only removes from the map it iterates
        // over.
        std::map<QString, NodeS> moved;
        for (auto it = mtNodes.begin(); it != mtNodes.end();) {
            // The whole map is walked, since a directory and its content need not be neighbours:
            // "Src x" sorts between "Src" and "Src/Lib", a space being lower than a slash.
            if (it->first == from || it->first.startsWith(from + QLatin1Char('/'))) {
                NodeS entry = it->second;
                // Only the renamed entry takes a new name; those below it keep theirs and change
                // just their key.
                if (it->first == from)
                    entry.msName = destination.last();
                // Swaps the prefix and keeps the rest: with "Src" moved to "Archive/Old/Src",
                // "Src/Lib/Core.cpp" becomes "Archive/Old/Src/Lib/Core.cpp". The copied node
                // shares its bytes, so hard links stay linked.
                moved[to + it->first.mid(from.size())] = entry;
                it = mtNodes.erase(it);
            } else {
                ++it;
            }
        }
        // merge would leave behind any key that is already present, but none can be: the
        // destination entry was erased above and had nothing below it.
        mtNodes.merge(moved);
        return true;
    }

    // The names directly inside a directory, as given.
    QMap<QString, NodeS> children(QStringList const& path) const
    {
        // Keyed by the name as given and not by the folded key, so that a comparison with a
        // store's listing also checks the case of the names.
        QMap<QString, NodeS> found;
        QString const prefix = path.isEmpty() ? QString() : key(path) + QLatin1Char('/');
        for (auto const& [name, node] : mtNodes)
            if (name.startsWith(prefix) && !name.mid(prefix.size()).contains(QLatin1Char('/')))
                found.insert(node.msName, node);
        return found;
    }
    // Excludes the root, which callers have to add themselves where they count or list
    // directories.
    std::map<QString, NodeS> const& nodes() const { return mtNodes; }

private:
    bool mbCaseSensitive;
    // Kept outside the map, so that no remove or rename can reach it and find has something to
    // return for an empty path.
    NodeS moRoot{QString(), true, nullptr};
    // Sorted by folded path. Every directory above an entry is itself in the map: build adds them
    // before an insert, and remove and rename refuse to drop a directory that still has content.
    std::map<QString, NodeS> mtNodes;
};

// eDelete and eUnlink have the same effect in the model; they differ in the store call they
// exercise, deletePath or unlinkPath.
enum OpE { eCreate, eCreateDirectory, eWrite, eTruncate, eDelete, eUnlink, eRename, eLink };

// One row of the table. The meaning of the last two fields depends on the operation.
struct StepS {
    OpE meOp;
    char const* mszPath;
    // The bytes to write for eWrite, the destination path for eRename and eLink, and an empty
    // string otherwise.
    char const* mszOther;
    // The offset for eWrite and the new size for eTruncate; the other operations ignore it.
    std::uint64_t mulValue;
};

// A 3-level tree built, changed and taken apart by path. Case variants of
// names hit the same entry only in the case-insensitive store.
StepS const STEPS[] = {
    {eCreate, "Top.txt", "", 0},
    {eCreate, "Docs/Reports/Q1.txt", "", 0},
    {eWrite, "Docs/Reports/Q1.txt", "first quarter", 0},
    {eCreateDirectory, "Docs/Empty", "", 0},
    {eCreate, "Docs/Notes.md", "", 0},
    {eWrite, "Docs/Notes.md", "notes", 0},
    {eWrite, "docs/NOTES.md", "TES", 2},
    {eTruncate, "Docs/Reports/Q1.txt", "", 5},
    {eTruncate, "Docs/Reports/Q1.txt", "", 9},
    {eWrite, "Missing/file.txt", "x", 0},
    {eTruncate, "Nope.txt", "", 3},
    {eWrite, "Docs", "a directory's data is its pages", 0},
    {eCreate, "Src/Lib/Core.cpp", "", 0},
    {eWrite, "Src/Lib/Core.cpp", "int main() {}", 0},
    {eCreate, "Src/Lib/Util.cpp", "", 0},
    {eWrite, "Src/Lib/Util.cpp", "void util() {}", 0},
    {eLink, "Src/Lib/Core.cpp", "Docs/Core link.cpp", 0},
    {eWrite, "Docs/Core link.cpp", "INT", 0},
    {eLink, "Src/Lib/Core.cpp", "Top.txt", 0},
    {eLink, "Src", "Docs/Src link", 0},
    {eRename, "Top.txt", "Docs/Reports/Top.txt", 0},
    {eRename, "Src/Lib/Util.cpp", "Docs/Notes.md", 0},
    {eRename, "Src", "Archive/Old/Src", 0},
    {eRename, "Archive", "Archive/Old/Inner", 0},
    {eRename, "Docs/Empty", "docs/EMPTY", 0},
    {eRename, "Docs/Reports", "Docs/Empty", 0},
    {eRename, "Archive/Old", "Docs", 0},
    {eDelete, "Docs/Core link.cpp", "", 0},
    {eDelete, "Docs", "", 0},
    {eUnlink, "Archive/Old/Src/Lib/Core.cpp", "", 0},
    {eUnlink, "Archive/Old/Src/Lib/Core.cpp", "", 0},
    {eDelete, "Archive/Old/Src/Lib", "", 0},
    {eCreate, "docs/notes.md", "", 0},
    {eWrite, "docs/notes.md", "lower", 0},
    {eTruncate, "Docs/Notes.md", "", 0},
};

// The parameter is the case rule, true for a case-sensitive store. Store and model have to be made
// with the same value, or their keys would fold differently.
class StorePaths : public StorePathsTest, public ::testing::WithParamInterface<bool> {
protected:
    // The store agrees with the model: every entry is found by path with its
    // type and contents, every directory lists exactly the model's names,
    // hard links share one file id, and the control block counts match.
    void expectAgrees(Store& store, TreeModel& model)
    {
        std::uint64_t directories = 0;
        std::uint64_t files = 0;
        // Maps a shared byte array to the file id first seen for it. Two model entries have the
        // same array only if one was linked from the other, so its address identifies the file.
        QHash<QByteArray const*, std::uint64_t> linkIds;
        // Starts with the empty path, because the root has to be listed too but is not among the
        // model's nodes.
        QList<QStringList> directoriesToList{QStringList()};
        for (auto const& [key, node] : model.nodes()) {
            SCOPED_TRACE(key.toStdString());
            // The folded key is used as the path, so a store that ignores case is asked in lower
            // case for entries made as "Docs" or "Src".
            QStringList const entry = key.split(QLatin1Char('/'));
            Store::KeyPointer const found = store.locate(nullptr, entry, Store::DoNotBuildPath);
            // A fatal failure leaves only this helper, which is why the table test asks for
            // HasFatalFailure after the call.
            ASSERT_TRUE(found);
            EXPECT_EQ(store.pathFileId(entry, 0), found->fileId());
            if (node.mbDirectory) {
                ++directories;
                EXPECT_EQ(found->type(), DirKey::DIRECTORY);
                directoriesToList.append(entry);
                continue;
            }
            ++files;
            EXPECT_EQ(store.pathType(entry, 0), 1u);
            EXPECT_EQ(contents(store, key), *node.mpoData);
            auto const known = linkIds.constFind(node.mpoData.get());
            if (known == linkIds.constEnd())
                linkIds.insert(node.mpoData.get(), found->fileId());
            else
                EXPECT_EQ(known.value(), found->fileId()) << "hard links share the file";
        }
        for (QStringList const& directory : directoriesToList) {
            SCOPED_TRACE(directory.join(QLatin1Char('/')).toStdString());
            std::uint64_t const directoryId = store.pathFileId(directory, 0);
            std::shared_ptr<ActiveHandle> const handle = store.activeHandle(directoryId, Store::MustExist);
            ASSERT_TRUE(handle);
            EXPECT_TRUE(store.validDirectory(*handle));
            QMap<QString, EntryS> const listed = listDirectory(store, directoryId);
            QMap<QString, TreeModel::NodeS> const expected = model.children(directory);
            // Both maps are sorted by name, so the order in which the store lists does not matter.
            // Names missing on either side show up here.
            EXPECT_EQ(listed.keys(), expected.keys());
            for (auto it = expected.cbegin(); it != expected.cend(); ++it)
                EXPECT_EQ(listed.value(it.key()).muiType, it->mbDirectory ? DirKey::DIRECTORY : 1u);
        }
        Store::ControlS const control = store.control();
        // The root is not part of this count, whereas the directory checker at the end of the
        // table test does count it.
        EXPECT_EQ(control.matStatistics[0], directories) << "DirectoryCount";
        EXPECT_EQ(control.matStatistics[1], files) << "FileCount";
    }

    // What a snapshot must show of one entry: the name path as given, the
    // ids its entry had and, for a file, its contents.
    struct FrozenS {
        QStringList mtNames;
        bool mbDirectory = false;
        std::uint64_t mulFileId = 0;
        std::uint32_t muiLink = 0;
        QByteArray mqData;
    };
    using FrozenTree = std::map<QString, FrozenS>;

    // The model as it stands, with the ids the live tree gives each entry
    // (the model agrees with the live tree when this is called).
    static FrozenTree freezeModel(Store& store, TreeModel& model)
    {
        FrozenTree frozen;
        for (auto const& [key, node] : model.nodes()) {
            QStringList const folded = key.split(QLatin1Char('/'));
            FrozenS entry;
            // Each level is looked up on its own to get its name back as given: the key "docs/core
            // link.cpp" gives "Docs" and then "Core link.cpp".
            for (int i = 1; i <= folded.size(); ++i)
                entry.mtNames.append(model.find(folded.mid(0, i))->msName);
            entry.mbDirectory = node.mbDirectory;
            Store::KeyPointer const found = store.locate(nullptr, folded, Store::DoNotBuildPath);
            // An ASSERT cannot be used in a function that returns a value, so the failure is
            // recorded here and the ids stay 0.
            EXPECT_TRUE(found) << key.toStdString();
            if (found) {
                entry.mulFileId = found->fileId();
                entry.muiLink = found->linkNumber();
            }
            if (!node.mbDirectory)
                entry.mqData = *node.mpoData;
            frozen[key] = entry;
        }
        return frozen;
    }

    // The reader's operations on a snapshot instance agree with the tree
    // frozen when it was taken: every directory lists by cookies exactly
    // its entries with their handles and types and passes the snapshot
    // check; every name is found by lookup (in the other case too when the
    // store ignores case), named by objectName with its link, has its path
    // from directoryPath and its parent from lookupParent, and every file
    // reads its contents as they were.
    void expectSnapshotAgrees(Store& store, FrozenTree const& frozen, std::uint32_t instance, bool caseSensitive)
    {
        SCOPED_TRACE(testing::Message() << "instance " << instance);
        FileHandle const snapshot(store.rootId(), store.storeId(), FileHandle::eSnapshot, instance);
        // Identifies an object by id and, for files, by link number. The link is needed because
        // the names of a hard-linked file share one id.
        auto byId = [&store](std::uint64_t id, std::uint32_t link = 0) {
            FileHandle handle(id, store.storeId(), FileHandle::eFileId, 0);
            handle.uiStoreWord1 = link;
            return handle;
        };
        // The handle form expected from listings and lookups inside the snapshot: the object's id
        // together with the snapshot's instance.
        auto passive = [&store, instance](std::uint64_t id) {
            return FileHandle(id, store.storeId(), FileHandle::ePassive, instance);
        };
        // Returns the empty string for entries at the top level, which is also how the root is
        // written in the list below.
        auto parentOf = [](QString const& key) {
            int const slash = key.lastIndexOf(QLatin1Char('/'));
            return slash < 0 ? QString() : key.left(slash);
        };
        QList<QString> directories{QString()};
        for (auto const& [key, entry] : frozen)
            if (entry.mbDirectory)
                directories.append(key);
        for (QString const& directory : directories) {
            SCOPED_TRACE(directory.toStdString());
            bool const root = directory.isEmpty();
            // The root has no entry in the frozen tree, so its id comes from the store and its
            // handle is the snapshot handle itself.
            std::uint64_t const directoryId = root ? store.rootId() : frozen.at(directory).mulFileId;
            FileHandle const handle = root ? snapshot : passive(directoryId);
            std::map<QString, FrozenS const*> expected;
            for (auto const& [key, entry] : frozen)
                if (parentOf(key) == directory)
                    expected[entry.mtNames.last()] = &entry;

            QList<ListingEntryS> listed;
            QString reason;
            EXPECT_TRUE(listByCookies(store, handle, listed, reason)) << reason.toStdString();
            std::map<QString, ListingEntryS> got;
            // emplace refuses a name it already has, which exposes an entry returned by two
            // successive cookies.
            for (ListingEntryS const& entry : listed)
                EXPECT_TRUE(got.emplace(entry.msName, entry).second) << "listed twice: " << entry.msName.toStdString();
            QStringList expectedNames;
            QStringList gotNames;
            for (auto const& [name, entry] : expected)
                expectedNames << name;
            for (auto const& [name, entry] : got)
                gotNames << name;
            EXPECT_EQ(gotNames, expectedNames);
            for (auto const& [name, entry] : got) {
                auto const model = expected.find(name);
                // An unexpected name has already failed the comparison of the name lists, so there
                // is nothing more to compare it with.
                if (model == expected.end())
                    continue;
                EXPECT_EQ(entry.moHandle, passive(model->second->mulFileId)) << name.toStdString();
                EXPECT_EQ(entry.muiType, model->second->mbDirectory ? DirKey::DIRECTORY : 1u) << name.toStdString();
            }

            std::shared_ptr<FileNode> const node = store.passiveHandle(handle);
            ASSERT_TRUE(node);
            EXPECT_TRUE(store.validDirectory(*node, directoryId, instance));
            QString path;
            EXPECT_EQ(store.directoryPath(path, snapshot, byId(directoryId)), 0u);
            EXPECT_EQ(path, root ? QString() : frozen.at(directory).mtNames.join(QLatin1Char('/')));
            FileHandle parent;
            EXPECT_EQ(store.lookupParent(parent, handle), 0u);
            // The root of a snapshot is its own parent, so the same snapshot handle comes back.
            if (root)
                EXPECT_EQ(parent, snapshot);
            else
                EXPECT_EQ(parent.ulId, parentOf(directory).isEmpty() ? store.rootId()
                                                                     : frozen.at(parentOf(directory)).mulFileId);

            for (auto const& [name, entry] : expected) {
                SCOPED_TRACE(name.toStdString());
                FileHandle found;
                EXPECT_TRUE(store.lookup(found, handle, name));
                EXPECT_EQ(found, passive(entry->mulFileId));
                // Picks a spelling that differs: "Top.txt" is tried as "TOP.TXT", and a name
                // already in upper case is tried in lower case. A name without letters gives
                // itself and is skipped.
                QString const otherCase = name.toUpper() == name ? name.toLower() : name.toUpper();
                if (otherCase != name) {
                    FileHandle other;
                    if (!caseSensitive) {
                        EXPECT_TRUE(store.lookup(other, handle, otherCase)) << otherCase.toStdString();
                        EXPECT_EQ(other, found);
                    } else if (frozen.find((root ? QString() : directory + QLatin1Char('/')) + otherCase) ==
                               frozen.end()) {
                        // Checked only if the tree has no entry of that spelling, since two names
                        // differing just in case may stand side by side here.
                        EXPECT_FALSE(store.lookup(other, handle, otherCase)) << otherCase.toStdString();
                    }
                }
                QString named;
                EXPECT_EQ(store.objectName(named, snapshot, byId(directoryId), byId(entry->mulFileId, entry->muiLink)),
                          0u);
                EXPECT_EQ(named, name);
                if (!entry->mbDirectory) {
                    std::shared_ptr<FileNode> const file = store.passiveHandle(found);
                    ASSERT_TRUE(file);
                    std::shared_ptr<StreamHandle> const data = file->findStream(NodeInfo::DATA, true);
                    ASSERT_TRUE(data);
                    QByteArray bytes(static_cast<qsizetype>(data->size()), '\0');
                    // An empty file has no bytes to ask for, so the read is left out and the
                    // comparison alone covers it.
                    if (!bytes.isEmpty())
                        EXPECT_EQ(data->read(0, bytes.data(), static_cast<unsigned>(bytes.size())), unsigned(bytes.size()));
                    EXPECT_EQ(bytes, entry->mqData);
                }
            }
        }
    }
};

// Applies each step to the model first and to the store second, then compares the results and the
// whole trees. A mismatch is thus reported at the step that caused it, not at some later one.
TEST_P(StorePaths, ATableOfOperationsAgreesWithTheModelAfterEveryStep)
{
    bool const caseSensitive = GetParam();
    Store::Pointer store = makeStore(caseSensitive);
    ASSERT_TRUE(store);
    TreeModel model(caseSensitive);
    // Halfway through, a snapshot freezes the tree: a hard link is in place,
    // and the writes through it, the renames of whole subtrees and the
    // deletes come after.
    constexpr int HALFWAY = static_cast<int>(std::size(STEPS)) / 2;
    FrozenTree halfway;
    std::uint32_t halfwayInstance = 0;
    int index = 0;
    for (StepS const& step : STEPS) {
        // The table has 35 rows, so this is index 17, the write of "INT" through "Docs/Core
        // link.cpp". The link was made by row 16. The live file goes on to read "INT main() {}",
        // while the snapshot has to keep "int main() {}". The test stands before the trace line,
        // which is where index is advanced.
        if (index == HALFWAY) {
            halfway = freezeModel(*store, model);
            ASSERT_TRUE(store->snapshot(0, true, 1, 1, 1, {}, QString()));
            halfwayInstance = store->currentInstance();
            expectSnapshotAgrees(*store, halfway, halfwayInstance, caseSensitive);
        }
        QStringList const first = path(QString::fromUtf8(step.mszPath));
        QString const otherText = QString::fromUtf8(step.mszOther);
        QStringList const other = path(otherText);
        SCOPED_TRACE(testing::Message() << "step " << index++ << " " << step.mszPath << " " << step.mszOther);
        bool expected = false;
        bool got = false;
        switch (step.meOp) {
        case eCreate:
        case eCreateDirectory: {
            bool const directory = step.meOp == eCreateDirectory;
            expected = model.create(first, directory);
            got = create(*store, QString::fromUtf8(step.mszPath), directory ? DirKey::DIRECTORY : 1u);
            break;
        }
        case eWrite: {
            bool missing = false;
            bool expectedMissing = false;
            QByteArray const data = otherText.toUtf8();
            expected = model.write(first, step.mulValue, data, expectedMissing);
            got = store->writePath(0, first, NodeInfo::DATA, step.mulValue, data.constData(),
                                   static_cast<unsigned>(data.size()), false, versioning(), Store::Dedup, &missing);
            // A write to a missing path reports success on both sides, so only this flag tells it
            // from a write that landed.
            EXPECT_EQ(missing, expectedMissing);
            break;
        }
        case eTruncate: {
            bool missing = false;
            bool expectedMissing = false;
            expected = model.truncate(first, step.mulValue, expectedMissing);
            got = store->truncatePath(0, 1000, first, NodeInfo::DATA, step.mulValue, 0, true, versioning(),
                                      Store::Dedup, &missing);
            EXPECT_EQ(missing, expectedMissing);
            break;
        }
        // Of the two deletes in the table, "Docs/Core link.cpp" succeeds although its bytes are
        // still in use under another name, and "Docs" is refused because it is not empty.
        case eDelete:
            expected = model.remove(first);
            got = store->deletePath(first);
            break;
        // The table unlinks the same path twice, so the second call has to fail in the store and
        // in the model.
        case eUnlink:
            expected = model.remove(first);
            got = store->unlinkPath(first, NodeInfo::DATA, QStringLiteral("user"), QStringLiteral("process"),
                                    Store::Dedup);
            break;
        case eRename:
            expected = model.rename(first, other);
            got = store->renamePath(first, other, versioning(), Store::Dedup);
            break;
        case eLink:
            expected = model.link(first, other);
            got = store->linkPath(0, first, other);
            break;
        }
        // Failures are expected results too: refused links, renames and deletes count as agreement
        // when both sides say false, and the tree comparison then shows that nothing moved.
        EXPECT_EQ(got, expected);
        expectAgrees(*store, model);
        // Stops at the first broken tree, since every later step would fail as a consequence.
        if (HasFatalFailure())
            return;
    }
    // The end state in a snapshot of its own, and the halfway snapshot
    // still as it was.
    FrozenTree const end = freezeModel(*store, model);
    ASSERT_TRUE(store->snapshot(0, true, 1, 1, 1, {}, QString()));
    expectSnapshotAgrees(*store, end, store->currentInstance(), caseSensitive);
    // Taken many steps ago, this snapshot is checked again after all renames and deletes have gone
    // over the live tree.
    expectSnapshotAgrees(*store, halfway, halfwayInstance, caseSensitive);
    // The table reaches both outcomes of the case rules.
    TreeModel::NodeS const* notes = model.find(path(QStringLiteral("docs/notes.md")));
    ASSERT_NE(notes, nullptr);
    // With case ignored, the late create finds the file renamed to "Docs/Notes.md" and keeps its
    // name. With case respected, it makes a second file in a separate "docs" directory.
    EXPECT_EQ(notes->msName, caseSensitive ? QStringLiteral("notes.md") : QStringLiteral("Notes.md"));

    // The checker of stopped stores visits every directory and finds the
    // pages, the index and the counts in agreement.
    std::uint64_t directories = 1;
    for (auto const& [key, node] : model.nodes())
        directories += node.mbDirectory ? 1 : 0;
    // Has to be read while the store is still open, as the pointer is released on the next line.
    QString const directory = Store::directory(store->storeId());
    store.reset();
    closeAll();
    DirectoryCheck::ReportS report;
    DirectoryCheck(msStreams, msData, {directory}).run(report);
    EXPECT_TRUE(report.ok()) << report.mtProblems.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(report.mulStores, 1u);
    EXPECT_EQ(report.mulDirectories, directories);
    EXPECT_EQ(report.mulEntries, report.mulKeys);
}

// Runs the table under both case rules. The generated names appear in the test's full name, where
// googletest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(CaseRules, StorePaths, ::testing::Values(true, false),
                         [](testing::TestParamInfo<bool> const& info) {
                             return info.param ? std::string("CaseSensitive") : std::string("CaseInsensitive");
                         });

using StorePathEdges = StorePathsTest;

// The first half works on paths that do not exist, the second on the same path after it is
// created.
TEST_F(StorePathEdges, WritesAndTruncationsOfMissingPathsSucceedAndSaySo)
{
    Store::Pointer store = makeStore(true);
    ASSERT_TRUE(store);
    bool missing = false;
    EXPECT_TRUE(store->writePath(0, path(QStringLiteral("a/b")), NodeInfo::DATA, 0, "x", 1, false, versioning(),
                                 Store::Dedup, &missing));
    EXPECT_TRUE(missing);
    // Reset so that the truncation has to set the flag itself and cannot pass on the value left by
    // the write.
    missing = false;
    EXPECT_TRUE(store->truncatePath(0, 5, path(QStringLiteral("a")), NodeInfo::DATA, 0, 0, true, versioning(),
                                    Store::Dedup, &missing));
    EXPECT_TRUE(missing);
    EXPECT_EQ(store->pathFileId(path(QStringLiteral("a")), 0), 0u) << "nothing was made";
    EXPECT_TRUE(listDirectory(*store, store->rootId()).isEmpty());
    ASSERT_TRUE(create(*store, QStringLiteral("a")));
    // missing still holds true from the failed truncation, so the check after this call shows that
    // a successful write clears the flag.
    EXPECT_TRUE(store->writePath(0, path(QStringLiteral("a")), NodeInfo::DATA, 0, "x", 1, false, versioning(),
                                 Store::Dedup, &missing));
    EXPECT_FALSE(missing);
    EXPECT_TRUE(store->truncatePath(0, 5, path(QStringLiteral("a")), NodeInfo::DATA, 0, 0, true, versioning(),
                                    Store::Dedup, &missing));
    EXPECT_FALSE(missing);
    EXPECT_TRUE(traceText().contains(QStringLiteral("Failed to find file for write, ignore")));
    EXPECT_TRUE(traceText().contains(QStringLiteral("Failed to find file for truncate, ignore")));
}

// Compares the stream lists of two files that differ only in the descriptor handed to
// createStream, then follows a named stream until an overwrite removes it.
TEST_F(StorePathEdges, ANewFileWithoutSecurityHasAnEmptyDataStreamOnly)
{
    Store::Pointer store = makeStore(false);
    ASSERT_TRUE(store);
    QByteArray const descriptor("owner and group");
    ASSERT_TRUE(store->createStream(0, path(QStringLiteral("plain")), NodeInfo::DATA, nodeInfo(*store), 1,
                                    Quarn::Extent(), versioning(), Store::Dedup));
    ASSERT_TRUE(store->createStream(0, path(QStringLiteral("secured")), NodeInfo::DATA, nodeInfo(*store), 1,
                                    Quarn::Extent(descriptor), versioning(), Store::Dedup));
    // Gives the sorted stream names, so the checks do not depend on the store's order. If the file
    // does not open, the list is empty and the comparison fails.
    auto names = [&](QString const& name) {
        QStringList list;
        Store::SinkHandlePointer sink = store->openSinkHandle(-1, path(name), NodeInfo::DATA, {}, Store::Dedup);
        if (sink)
            for (NodeInfo::StreamListEntry const& entry : sink->activeHandle()->streamList())
                list.append(entry.msName);
        list.sort();
        return list;
    };
    EXPECT_EQ(names(QStringLiteral("plain")), QStringList{QStringLiteral("Data")});
    EXPECT_EQ(names(QStringLiteral("secured")), (QStringList{QStringLiteral("Data"), QStringLiteral("Security")}));
    EXPECT_EQ(contents(*store, QStringLiteral("plain")), QByteArray(""));
    EXPECT_EQ(contents(*store, QStringLiteral("secured"), QStringLiteral("Security")), descriptor);
    // A named stream of an existing file, and the overwrite that drops it.
    Store::SinkHandlePointer named = store->createStream(0, path(QStringLiteral("secured")),
                                                         QStringLiteral("Side"), nodeInfo(*store), 1,
                                                         Quarn::Extent(), versioning(), Store::Dedup);
    ASSERT_TRUE(named);
    EXPECT_TRUE(store->write(named.get(), 0, "side", 4, false));
    named.reset();
    ASSERT_TRUE(write(*store, QStringLiteral("secured"), "contents"));
    Store::SinkHandlePointer overwrite = store->openOverwrite(0, path(QStringLiteral("secured")), versioning(),
                                                              Store::Dedup);
    ASSERT_TRUE(overwrite);
    EXPECT_EQ(overwrite->size(), 0u);
    overwrite.reset();
    // The overwrite emptied Data and dropped "Side", yet kept "Security".
    EXPECT_EQ(names(QStringLiteral("secured")), (QStringList{QStringLiteral("Data"), QStringLiteral("Security")}));
    EXPECT_FALSE(store->openSinkHandle(0, path(QStringLiteral("nothing")), NodeInfo::DATA, {}, Store::Dedup));
    EXPECT_TRUE(store->deletePath(path(QStringLiteral("plain"))));
    // The same path a second time is refused, and so is the empty path, which stands for the root.
    EXPECT_FALSE(store->deletePath(path(QStringLiteral("plain"))));
    EXPECT_FALSE(store->deletePath(QStringList()));
}

// Zeroes different ranges of a 20000-byte file and checks the bytes as well as the sparse mark of
// the stream.
TEST_F(StorePathEdges, ZeroDataMarksARunOf8192BytesSparse)
{
    Store::Pointer store = makeStore(false);
    ASSERT_TRUE(store);
    struct CaseS {
        char const* name;
        std::uint64_t start;
        std::uint64_t end;
        bool sparse;
        QByteArray expected;
    };
    QByteArray const filled(20000, 'f');
    // Computes the expected bytes. It clips at the end of the file and changes nothing if from is
    // not below to, as zeroData is expected to do.
    auto zeroed = [&](std::uint64_t from, std::uint64_t to) {
        QByteArray bytes = filled;
        for (std::uint64_t i = from; i < to && i < std::uint64_t(bytes.size()); ++i)
            bytes[qsizetype(i)] = '\0';
        return bytes;
    };
    // 8191 bytes fall one short of the run and 8192 just make it, though the start at 100 is not
    // aligned. What counts is the range inside the file: 19000 to 90000 asks for 71000 bytes, but
    // only 1000 of them exist, so the stream is not marked.
    CaseS const cases[] = {
        {"short", 100, 100 + 8191, false, zeroed(100, 100 + 8191)},
        {"run", 100, 100 + 8192, true, zeroed(100, 100 + 8192)},
        {"past end", 20000, 30000, false, filled},
        {"backwards", 500, 400, false, filled},
        {"cut at end", 19000, 90000, false, zeroed(19000, 20000)},
    };
    for (CaseS const& c : cases) {
        SCOPED_TRACE(c.name);
        QString const name = QString::fromUtf8(c.name);
        ASSERT_TRUE(create(*store, name));
        ASSERT_TRUE(write(*store, name, filled));
        Store::SinkHandlePointer sink = store->openSinkHandle(0, path(name), NodeInfo::DATA, {}, Store::Dedup);
        ASSERT_TRUE(sink);
        EXPECT_TRUE(store->zeroData(sink.get(), c.start, c.end));
        EXPECT_EQ(sink->activeHandle()->node()->nodeInfo().streamSparse(sink->stream()->handle()->id()), c.sparse);
        sink.reset();
        EXPECT_EQ(contents(*store, name), c.expected);
    }
    // A marker handle accepts the call without any stream behind it, while a null handle is
    // refused.
    SinkHandle excluded(SinkHandle::eExcluded);
    EXPECT_TRUE(store->zeroData(&excluded, 0, 10));
    EXPECT_FALSE(store->zeroData(nullptr, 0, 10));
}

// Reads from a 10-byte stream with different offsets and buffer sizes. Reading at or past the end
// is not an error: the result is still 0, with no bytes and EOF set.
TEST_F(StorePathEdges, ReadingAtAndNearTheEndOfAStream)
{
    Store::Pointer store = makeStore(false);
    ASSERT_TRUE(store);
    ASSERT_TRUE(create(*store, QStringLiteral("f")));
    ASSERT_TRUE(write(*store, QStringLiteral("f"), "0123456789"));
    Store::SinkHandlePointer sink = store->openSinkHandle(0, path(QStringLiteral("f")), NodeInfo::DATA, {},
                                                          Store::Dedup);
    ASSERT_TRUE(sink);
    StreamHandle& stream = *sink->stream()->handle();
    struct CaseS {
        std::uint64_t offset;
        unsigned room;
        bool eof;
        QByteArray read;
    };
    // EOF is set when the read reaches the end, not only when it comes up short: offset 6 with
    // room for 4 gets "6789" and EOF. Room for 0 at offset 2 has not reached the end.
    CaseS const cases[] = {
        {10, 4, true, ""}, {20, 4, true, ""}, {6, 4, true, "6789"}, {6, 100, true, "6789"},
        {2, 3, false, "234"}, {2, 0, false, ""},
    };
    for (CaseS const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " " << c.room);
        // One byte more than the room, so that there is storage to point at even when the room is
        // 0.
        QByteArray storage(static_cast<qsizetype>(c.room) + 1, '#');
        Quarn::Extent buffer(storage.data(), c.room);
        Quarn::XmlList reply;
        EXPECT_EQ(store->read(reply, buffer, stream, c.offset), 0u);
        // Starts as the opposite of the expected value, so a reply that leaves it untouched fails.
        bool eof = !c.eof;
        EXPECT_TRUE(reply.get(eof, QStringLiteral("EOF")));
        EXPECT_EQ(eof, c.eof);
        // The buffer's free space shrinks by the bytes delivered: room for 100 with 4 bytes read
        // leaves 96.
        EXPECT_EQ(buffer.available(), c.room - static_cast<unsigned>(c.read.size()));
        EXPECT_EQ(storage.left(c.read.size()), c.read);
    }
}

// Each call replaces the whole stream, and a call with no data removes it.
TEST_F(StorePathEdges, EaAndReparseStreamsAreReplacedAndRemovedByEmptyData)
{
    Store::Pointer store = makeStore(true);
    ASSERT_TRUE(store);
    ASSERT_TRUE(create(*store, QStringLiteral("f")));
    Store::SinkHandlePointer sink = store->openSinkHandle(0, path(QStringLiteral("f")), NodeInfo::DATA, {},
                                                          Store::Dedup);
    ASSERT_TRUE(sink);
    EXPECT_TRUE(store->setEa(sink.get(), "user.a=long value", 17));
    EXPECT_TRUE(store->setEa(sink.get(), "user.b=1", 8));
    EXPECT_TRUE(store->setReparse(sink.get(), "/target", 7));
    // The second value is 8 bytes and the first was 17, so a replacement that failed to shorten
    // the stream would leave a tail of the first one here.
    EXPECT_EQ(contents(*store, QStringLiteral("f"), QStringLiteral("Ea")), QByteArray("user.b=1"));
    EXPECT_EQ(contents(*store, QStringLiteral("f"), QStringLiteral("Reparse")), QByteArray("/target"));
    EXPECT_TRUE(store->setEa(sink.get(), nullptr, 0));
    QStringList streams;
    for (NodeInfo::StreamListEntry const& entry : sink->activeHandle()->streamList())
        streams.append(entry.msName);
    streams.sort();
    EXPECT_EQ(streams, (QStringList{QStringLiteral("Data"), QStringLiteral("Reparse")})) << "the Ea stream is gone";
    EXPECT_EQ(contents(*store, QStringLiteral("f"), QStringLiteral("Reparse")), QByteArray("/target"));
    EXPECT_TRUE(store->setEa(sink.get(), nullptr, 0)) << "removing what is not there";
    SinkHandle marker(SinkHandle::eNeedsResync);
    EXPECT_TRUE(store->setEa(&marker, "x", 1));
    EXPECT_FALSE(store->setEa(nullptr, "x", 1));
}

// Runs the same forwarding calls on marker handles, on null and on a real file. Markers accept
// everything and keep nothing, null is always refused, and the real file shows the effects.
TEST_F(StorePathEdges, ForwardingAcceptsMarkersAndRefusesNoHandle)
{
    Store::Pointer store = makeStore(false);
    ASSERT_TRUE(store);
    for (unsigned kind : {unsigned(SinkHandle::eExcluded), unsigned(SinkHandle::eNeedsResync)}) {
        SinkHandle marker(kind);
        EXPECT_TRUE(store->write(&marker, 0, "x", 1, false));
        EXPECT_TRUE(store->security(&marker, "x", 1));
        EXPECT_TRUE(store->truncate(&marker, 0, 0, true));
        EXPECT_TRUE(store->dirty(&marker));
        EXPECT_TRUE(store->attributes(&marker, true, 1, false, 0, false, 0));
        EXPECT_EQ(marker.fileId(), 0u);
        EXPECT_EQ(marker.nodeType(), 1u);
        EXPECT_EQ(marker.size(), 0u);
        EXPECT_TRUE(marker.write(1, 0, "x", 1, false));
        EXPECT_TRUE(marker.truncate(1, 0, 0, true));
        EXPECT_TRUE(marker.zeroData(1, 0, 1));
        EXPECT_TRUE(marker.removeStream());
        // Two writes were made on this marker, one through the store and one on the handle itself,
        // and just one of them is expected in the count.
        EXPECT_EQ(marker.writeCount(), 1u) << "writes are counted for every kind";
    }
    EXPECT_FALSE(store->write(nullptr, 0, "x", 1, false));
    EXPECT_FALSE(store->security(nullptr, "x", 1));
    EXPECT_FALSE(store->truncate(nullptr, 0, 0, true));
    EXPECT_FALSE(store->dirty(nullptr));
    EXPECT_FALSE(store->attributes(nullptr, true, 1, false, 0, false, 0));

    ASSERT_TRUE(create(*store, QStringLiteral("f")));
    Store::SinkHandlePointer sink = store->openSinkHandle(0, path(QStringLiteral("f")), NodeInfo::DATA, {},
                                                          Store::Dedup);
    ASSERT_TRUE(sink);
    EXPECT_TRUE(sink->isDataStream());
    EXPECT_TRUE(store->write(sink.get(), 0, "hello world", 11, false));
    EXPECT_TRUE(store->truncate(sink.get(), 5, 0, true));
    EXPECT_TRUE(store->security(sink.get(), "sd", 2));
    EXPECT_TRUE(store->attributes(sink.get(), true, 0x20, true, 77, true, 88));
    // Only the write counts; the truncation, the security data and the attributes leave the number
    // alone.
    EXPECT_EQ(sink->writeCount(), 1u);
    EXPECT_EQ(sink->nodeType(), 1u);
    EXPECT_NE(sink->fileId(), 0u);
    sink.reset();
    // "hello world" was cut to 5 bytes by the truncation after the write.
    EXPECT_EQ(contents(*store, QStringLiteral("f")), QByteArray("hello"));
    EXPECT_EQ(contents(*store, QStringLiteral("f"), QStringLiteral("Security")), QByteArray("sd"));
    // The handle is closed before this, and the file is opened afresh by its id to read back the
    // 77 and 88 passed to attributes.
    std::uint32_t times[5] = {};
    store->activeHandle(store->pathFileId(path(QStringLiteral("f")), 0), Store::MustExist)->times(times);
    EXPECT_EQ(times[3], 77u) << "created source time";
    EXPECT_EQ(times[4], 88u) << "modified source time";

    // The Data stream of a directory takes no writes, and says it did.
    ASSERT_TRUE(store->makeDirectory(path(QStringLiteral("d"))));
    Store::SinkHandlePointer directory = store->openSinkHandle(0, path(QStringLiteral("d")), NodeInfo::DATA, {},
                                                               Store::Dedup);
    ASSERT_TRUE(directory);
    // The size is remembered because success alone proves nothing here: the write returns true,
    // and only the unchanged size and the still empty listing show that it was dropped.
    std::uint64_t const pages = directory->size();
    EXPECT_TRUE(store->write(directory.get(), 0, "garbage", 7, false));
    EXPECT_EQ(directory->size(), pages);
    directory.reset();
    EXPECT_TRUE(listDirectory(*store, store->pathFileId(path(QStringLiteral("d")), 0)).isEmpty());
}

// Asks for "DIR/F" in a store that ignores case and gets the record of "dir/f".
TEST_F(StorePathEdges, FileInformationOfALivePath)
{
    Store::Pointer store = makeStore(false);
    ASSERT_TRUE(store);
    ASSERT_TRUE(create(*store, QStringLiteral("dir/f")));
    ASSERT_TRUE(write(*store, QStringLiteral("dir/f"), "12345"));
    QByteArray record;
    ASSERT_TRUE(store->fileInfo(record, path(QStringLiteral("DIR/F")), 0));
    // Fatal, because the checks below read at fixed offsets and need the bytes to be there.
    ASSERT_EQ(record.size(), 52);
    EXPECT_EQ(qFromLittleEndian<quint32>(record.constData()), 1u);
    EXPECT_EQ(qFromLittleEndian<quint32>(record.constData() + 4), 0u);
    // The file id is a 64-bit little-endian value at offset 8, after two 32-bit fields.
    EXPECT_EQ(qFromLittleEndian<quint64>(record.constData() + 8), store->pathFileId(path(QStringLiteral("dir/f")), 0));
    EXPECT_FALSE(store->fileInfo(record, path(QStringLiteral("dir/g")), 0));
}

} // namespace

namespace {

// Keeps one handle open across a rename into another directory and checks that its path, its
// directory and its later writes all follow the entry.
TEST_F(StorePathEdges, VersioningArgumentsReachTheFileAndFollowARename)
{
    Store::Pointer store = makeStore(true);
    ASSERT_TRUE(store);
    ASSERT_TRUE(create(*store, QStringLiteral("docs/report.txt")));
    ASSERT_TRUE(write(*store, QStringLiteral("docs/report.txt"), "first"));
    // A copy of the fixture's arguments with only the rule fields changed, so the user name
    // checked below is the one versioning() supplies.
    Store::VersioningS rules = versioning();
    rules.muiRuleSet = 3;
    rules.mtRules = {9};
    Store::SinkHandlePointer sink =
        store->openSinkHandle(0, path(QStringLiteral("docs/report.txt")), NodeInfo::DATA, rules, Store::Dedup);
    ASSERT_TRUE(sink);
    Event::Version const& pending = sink->activeHandle()->pendingVersion();
    EXPECT_EQ(pending.muiRuleSet, 3u);
    EXPECT_EQ(pending.mtPath, path(QStringLiteral("docs/report.txt")));
    EXPECT_EQ(pending.msUser, QStringLiteral("user"));
    EXPECT_TRUE(store->renamePath(path(QStringLiteral("docs/report.txt")), path(QStringLiteral("old/report.txt")),
                                  rules, Store::Dedup));
    // Asked for again after the rename: the pending version has to carry the new path, although
    // the handle was opened under the old one.
    EXPECT_EQ(sink->activeHandle()->pendingVersion().mtPath, path(QStringLiteral("old/report.txt")));
    // The handle's directory key has to point at "old", which did not exist until the rename made
    // it.
    EXPECT_EQ(sink->directoryKey().id(), store->pathFileId(path(QStringLiteral("old")), 0));
    // The open handle follows its entry: writes after the rename land there.
    EXPECT_TRUE(store->write(sink.get(), 5, " second", 7, false));
    sink.reset();
    EXPECT_EQ(contents(*store, QStringLiteral("old/report.txt")), QByteArray("first second"));
}

} // namespace
