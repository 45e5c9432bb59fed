/*
 * Pins down how Store makes, rewrites, resolves and prints file handles, and the byte and text
 * forms of a handle. The kind of a handle decides which of its fields count, so most tests run a
 * table with one row per kind, including values outside the known range. Store::fileHandle makes a
 * handle, mungeFh moves it into a snapshot by changing it in place, and passiveHandle turns it
 * into a node. The final part of the resolving test chains the last two.
 */
#include "storetest.h"


namespace {

class StoreFileHandle : public StoreTest {
protected:
    // Builds a handle directly, bypassing Store::fileHandle, so that tests can use foreign stores
    // and kinds that the store would not make.
    FileHandle handle(std::uint64_t id, std::uint64_t store, std::uint32_t kind, std::uint32_t instance)
    {
        return FileHandle(id, store, kind, instance);
    }
};

TEST_F(StoreFileHandle, PassiveHandleBytesAndBase64)
{
    FileHandle const made = mpoStore->fileHandle(0x81, 3, FileHandle::ePassive);
    EXPECT_EQ(made.toBytes().toHex(), QByteArray("8100000000000000"
                                                 "3412000000000000"
                                                 "02000000"
                                                 "03000000"
                                                 "00000000"
                                                 "00000000"));
    // Decoded with `base64 -d | xxd`:
    // 00000000: 8100 0000 0000 0000 3412 0000 0000 0000
    // 00000010: 0200 0000 0300 0000 0000 0000 0000 0000
    QString const text = made.toString();
    // 32 bytes are ten groups of three and two bytes over, which Base64 writes as eleven groups of
    // four characters: 44 in all, with one padding sign.
    EXPECT_EQ(text, QStringLiteral("gQAAAAAAAAA0EgAAAAAAAAIAAAADAAAAAAAAAAAAAAA="));
    EXPECT_EQ(text.size(), 44);
    EXPECT_EQ(FileHandle::fromString(text), made);
}

TEST_F(StoreFileHandle, KindsTheStoreMakes)
{
    std::uint64_t const id = newFile();
    // A raw handle carries the node number instead of the file id, so the number is looked up here
    // for the table.
    std::uint64_t const node = mpoStore->fileNode(id, 0);
    mpoStore->setCurrentInstance(2);
    struct Case {
        std::uint32_t kind;
        std::uint64_t id;
        std::uint32_t instance;
    };
    // Kinds 0 and 5 lie just outside the valid range and must give an all-zero handle. Instance 2
    // is requested for each row, but only the passive and snapshot kinds keep it; raw and file-id
    // handles get 0.
    Case const cases[] = {{0, 0, 0}, {5, 0, 0}, {FileHandle::eRaw, node, 0}, {FileHandle::ePassive, id, 2},
                          {FileHandle::eSnapshot, id, 2}, {FileHandle::eFileId, id, 0}};
    for (Case const& c : cases) {
        FileHandle const made = mpoStore->fileHandle(id, 2, c.kind);
        bool const valid = c.kind >= 1 && c.kind <= 4;
        EXPECT_EQ(made.ulId, c.id) << c.kind;
        EXPECT_EQ(made.ulStore, valid ? STORE_ID : 0u) << c.kind;
        EXPECT_EQ(made.uiType, valid ? c.kind : 0u) << c.kind;
        EXPECT_EQ(made.uiInstance, c.instance) << c.kind;
        EXPECT_EQ(made.uiStoreWord1, 0u);
        EXPECT_EQ(made.uiStoreWord2, 0u);
    }
    EXPECT_TRUE(mpoStore->fileHandle(id, 2, 0).isInvalid());
}

TEST_F(StoreFileHandle, MungeFollowsTheKinds)
{
    // Instance 7 differs from those of the handles being changed, so a rewritten instance can be
    // told from one left alone.
    FileHandle const snapshot = handle(0x81, STORE_ID, FileHandle::eSnapshot, 7);
    struct Case {
        char const* name;
        FileHandle in;
        FileHandle snapshot;
        std::uint32_t result;
        FileHandle out;
    };
    FileHandle const raw = handle(0x55, STORE_ID, FileHandle::eRaw, 0);
    // The store mismatch is reported first: an invalid handle gives 18, not 22, when the snapshot
    // belongs to store 99. On success a passive handle only changes its instance, 1 to 7, while a
    // file-id handle also becomes passive. An unknown kind returns 0 and stays as it was.
    Case const cases[] = {
        {"not a snapshot", handle(9, STORE_ID, FileHandle::ePassive, 1),
         handle(0x81, STORE_ID, FileHandle::ePassive, 7), 22, handle(9, STORE_ID, FileHandle::ePassive, 1)},
        {"other store before kind", FileHandle(), handle(0x81, 99, FileHandle::eSnapshot, 7), 18, FileHandle()},
        {"invalid", handle(0, STORE_ID, FileHandle::eInvalid, 0), snapshot, 22,
         handle(0, STORE_ID, FileHandle::eInvalid, 0)},
        {"raw", raw, snapshot, 0, raw},
        {"passive", handle(9, STORE_ID, FileHandle::ePassive, 1), snapshot, 0,
         handle(9, STORE_ID, FileHandle::ePassive, 7)},
        {"snapshot", handle(9, STORE_ID, FileHandle::eSnapshot, 1), snapshot, 0,
         handle(9, STORE_ID, FileHandle::eSnapshot, 7)},
        {"file id", handle(9, STORE_ID, FileHandle::eFileId, 0), snapshot, 0,
         handle(9, STORE_ID, FileHandle::ePassive, 7)},
        {"corrupt", handle(9, STORE_ID, 9, 1), snapshot, 0, handle(9, STORE_ID, 9, 1)},
    };
    for (Case const& c : cases) {
        // mungeFh writes into its argument, so each row works on a copy. Comparing that copy
        // afterwards also shows that a failed call leaves the handle untouched.
        FileHandle changed = c.in;
        EXPECT_EQ(mpoStore->mungeFh(changed, c.snapshot), c.result) << c.name;
        EXPECT_EQ(changed, c.out) << c.name;
    }
    // The return value does not tell a corrupt handle from a raw one, as both give 0 and no
    // change; the trace does.
    EXPECT_TRUE(traceText().contains(QStringLiteral("Corrupt handle")));
}

TEST_F(StoreFileHandle, PassiveHandleByKind)
{
    // The root directory and a file, changed after a snapshot.
    char* record = mpoStore->newNode();
    FileNode::setWord(record, FileNode::REFERENCE_COUNT, 1);
    FileNode::setWord(record, FileNode::TYPE_WORD, FileNode::DIRECTORY);
    NodeInfo root(NodeInfo::eCaseInsensitive, NodeInfo::eNodeInfoRoot);
    ASSERT_TRUE(mpoStore->updateNodeInfo(record, root));
    // The number is read while the record is still held, because the pointer must not be used
    // after the release below.
    std::uint64_t const rootNode = FileNode::nodeNumber(record);
    mpoStore->releaseFileNode(record, false);
    ASSERT_TRUE(mpoStore->nodePointer().setRoot(rootNode, 1));
    std::uint64_t const id = newFile();
    std::uint64_t const first = mpoStore->fileNode(id, 0);
    // Moving to instance 2 before the change is what keeps the old node: the change then goes to a
    // new node, and instance 2 still leads to the first one.
    mpoStore->setCurrentInstance(2);
    {
        FileNode::Pointer copy;
        ASSERT_TRUE(live(id)->attributes(copy, 1));
        adopt(id, copy);
    }
    std::uint64_t const second = mpoStore->fileNode(id, 0);
    // If both numbers were equal, the "passive before" and "passive live" rows could not tell the
    // two versions apart.
    ASSERT_NE(first, second);

    struct Case {
        char const* name;
        FileHandle handle;
        std::uint64_t node; // 0: none
    };
    // Snapshot handles lead to the root directory whatever their id, shown by 12345, which names
    // no file made here. A file-id handle finds nothing by itself, even though its file exists.
    Case const cases[] = {
        {"invalid", FileHandle(), 0},
        {"raw", handle(second, STORE_ID, FileHandle::eRaw, 0), second},
        {"passive before", handle(id, STORE_ID, FileHandle::ePassive, 2), first},
        {"passive live", handle(id, STORE_ID, FileHandle::ePassive, 0), second},
        {"snapshot", handle(12345, STORE_ID, FileHandle::eSnapshot, 2), rootNode},
        {"snapshot live", handle(12345, STORE_ID, FileHandle::eSnapshot, 0), rootNode},
        {"passive missing", handle(0x777777, STORE_ID, FileHandle::ePassive, 0), 0},
        {"file id", handle(id, STORE_ID, FileHandle::eFileId, 0), 0},
        {"corrupt", handle(id, STORE_ID, 6, 2), 0},
    };
    for (Case const& c : cases) {
        FileNode::Pointer const node = mpoStore->passiveHandle(c.handle);
        // A null result is compared as 0, the value the table uses for no node.
        EXPECT_EQ(node ? node->nodeNumber() : 0u, c.node) << c.name;
    }
    // A file-id handle resolves once moved into a snapshot.
    FileHandle fileId = handle(id, STORE_ID, FileHandle::eFileId, 0);
    // Turns the handle into a passive one of instance 2, so it resolves to the node from before
    // the change, not the live one.
    ASSERT_EQ(mpoStore->mungeFh(fileId, handle(0, STORE_ID, FileHandle::eSnapshot, 2)), 0u);
    FileNode::Pointer const moved = mpoStore->passiveHandle(fileId);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->nodeNumber(), first);
}

TEST_F(StoreFileHandle, TraceForm)
{
    EXPECT_EQ(Store::traceHandleType(FileHandle()), QStringLiteral("(Invalid)"));
    FileHandle passive = handle(0x81, 0x1234, FileHandle::ePassive, 3);
    passive.uiStoreWord1 = 2;
    // Store and id are printed in hex without a prefix, followed by the instance and the first
    // store word. An unknown kind puts its number in front of these.
    EXPECT_EQ(Store::traceHandleType(passive), QStringLiteral("(Passive 1234 81 3 2)"));
    EXPECT_EQ(Store::traceHandleType(handle(0x81, 0x1234, 9, 3)), QStringLiteral("(Unknown 9 1234 81 3 0)"));
}

} // namespace
