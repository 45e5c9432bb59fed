// The repository browser's requests, byte for byte where the protocol fixes
// bytes, and its decoders against replies built here as the reader builds
// them.

#include "replication/common/repbrowser.h"

#include "baselibrary/context.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

// A value of a list item; found (when given) says whether it was there.
template <typename T> T valueOf(Quarn::XmlList const& list, QString const& key, bool* found = nullptr)
{
    // Value-initialised, so a get that finds nothing and writes nothing still yields 0, false or
    // an empty value instead of an indeterminate one.
    T value{};
    bool const ok = list.get(value, key);
    // The verdict of get goes out separately because a missing key and a stored zero can give the
    // same value.
    if (found != nullptr)
        *found = ok;
    return value;
}

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

// The "Op" items of a request: opcode and the item.
QList<QPair<int, XmlList>> ops(Msg const& msg)
{
    QList<QPair<int, XmlList>> found;
    // The iterator moves on by name, so body items of other names are stepped over and the
    // operations come out in the order of the request.
    for (Quarn::XmlListIterator it = msg.body().first(QStringLiteral("Op")); !it.isNull();
         it.next(QStringLiteral("Op"))) {
        XmlList const item = it.getXmlList();
        // The -1 stays when an item has no "Opcode", which then shows as a mismatch in the
        // compared list instead of passing for a real code.
        int code = -1;
        item.get(code, QStringLiteral("Opcode"));
        found.append(qMakePair(code, item));
    }
    return found;
}

QList<int> opcodes(Msg const& msg)
{
    QList<int> codes;
    for (auto const& op : ops(msg))
        codes.append(op.first);
    return codes;
}

// Handles with the same type and instance differ just by id, so 0x41 and 0x42 are enough to show
// that a decoder mixed two entries up.
FileHandle handle(std::uint64_t id, std::uint32_t type = FileHandle::ePassive, std::uint32_t instance = 3)
{
    return FileHandle(id, 0x51, type, instance);
}

// A reply as the reader sends it.
Msg opReply(std::uint32_t replyError, QList<XmlList> const& items, QByteArray const& raw = QByteArray(),
            bool withRaw = false)
{
    XmlList body = emptyList();
    // eSetCreate adds another "Op" next to those already there; eSetModify would replace the one
    // of that name and leave a single item.
    for (XmlList const& item : items)
        body.set(QStringLiteral("Op"), item, XmlList::eSetCreate);
    // This is the error of the whole reply, set apart from the "Error" of each item. A failing
    // reply gives both, as in opReply(70, {result(22, 70)}).
    body.set(QStringLiteral("ReplyError"), static_cast<int>(replyError), XmlList::eSetModify);
    Msg reply(MsgAddress(QStringLiteral("Client"), QStringLiteral("Client")), RepBrowser::OP_REPLY, body);
    // An empty raw gives a reply with no raw data at all, not one with an empty buffer, unless
    // withRaw is set. The decoders differ on that case: metadata fails, while read, readdir and
    // metadataList succeed.
    if (withRaw || !raw.isEmpty())
        reply.rawData(boost::make_shared<Quarn::Buffer>(raw));
    return reply;
}

XmlList result(std::uint32_t opcode, std::uint32_t error = 0)
{
    XmlList item = emptyList();
    item.set(QStringLiteral("Opcode"), static_cast<int>(opcode), XmlList::eSetModify);
    item.set(QStringLiteral("Error"), static_cast<int>(error), XmlList::eSetModify);
    return item;
}

RepMetadata sampleRecord()
{
    RepMetadata record;
    RepMetadata::Stream data;
    data.msName = QStringLiteral("Data");
    data.mulSize = 1234;
    // This makes the record a snapshot one and gives it the data size of 1234 that the decoded
    // records are checked for.
    record.setFromStream(data);
    record.setObjectType(1);
    record.setOwner(QStringLiteral("S-1-22-1-1000"));
    return record;
}

// A copy of what a packer holds.
QByteArray bytesOf(AlignedPackBuffer& packer)
{
    // The QByteArray constructor with pointer and length copies, so the result stays valid after
    // the packer is gone.
    Quarn::Extent const bytes = packer.extent();
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QByteArray packed(RepMetadata const& record)
{
    AlignedPackBuffer packer;
    record.serialize(packer);
    return bytesOf(packer);
}

// One listing record as the store writes it.
void appendEntry(AlignedPackBuffer& packer, std::uint64_t cookie, std::uint32_t type, QString const& name,
                 FileHandle const* fh, RepMetadata const* metadata)
{
    // The fields carry no tags, so their order and widths are the format: 8 bytes of cookie, 4 of
    // type, then the name. Whether handle and metadata follow must agree with the flags of the
    // last readDirRequest, or the browser reads the wrong fields.
    packer.append(static_cast<unsigned long long>(cookie));
    packer.append(static_cast<unsigned>(type));
    packer.append(name);
    // The handle goes in as a QByteArray, unlike in the answer to a handle list, where it is 32
    // bare bytes.
    if (fh != nullptr)
        packer.append(fh->toBytes());
    if (metadata != nullptr)
        metadata->serialize(packer);
    // Called for its effect on the packer, which is why the result is dropped. It closes each
    // record before the next one is appended.
    packer.paddedExtent();
}

// Each test gets a fresh browser, so the last error, the cookie and the directory it remembers do
// not carry over from one test to the next. The context is declared first and therefore outlives
// the browser. Messages are built and decoded here but not sent.
class RepBrowserTest : public ::testing::Test {
protected:
    Quarn::Context moContext{Quarn::Context::eContextStandalone, 0, QStringLiteral("RepBrowser Test")};
    RepBrowser moBrowser;
};

} // namespace

// A request that starts from a handle opens with 22, which carries the handle and the snapshot.
// One that starts from a path opens with 24 and has one 15 for each path element, so {"a", "b"}
// gives 24, 15, 15 before the operations that do the work.
TEST_F(RepBrowserTest, RequestsCarryTheOperationsInOrder)
{
    EXPECT_EQ(moBrowser.address(), MsgAddress(QStringLiteral("RepositoryReader"), QStringLiteral("Repository")));
    EXPECT_EQ(moBrowser.connectRequest().name(), QStringLiteral("RepositoryReaderConnectRequest"));
    EXPECT_EQ(moBrowser.disconnectPost().name(), QStringLiteral("RepositoryReaderDisconnectPost"));
    Msg const ready = moBrowser.readyNoticePost();
    EXPECT_EQ(ready.name(), QStringLiteral("HubRtrRegisterNotifyOnReadyPost"));
    EXPECT_EQ(MsgAddress(ready.getXmlList(nullptr, QStringLiteral("Address"))), moBrowser.address());

    FileHandle const snapshot = handle(0x10, FileHandle::eSnapshot);
    FileHandle const file = handle(0x20, FileHandle::eFileId, 0);
    QStringList const path{QStringLiteral("a"), QStringLiteral("b")};
    struct CaseS {
        Msg msg;
        QList<int> codes;
    } const cases[] = {
        {moBrowser.openRequest(file), {22, 18, 10}},
        {moBrowser.openRequest(file, snapshot), {22, 18, 10}},
        {moBrowser.openRequest(path, snapshot), {24, 15, 15, 18, 10}},
        {moBrowser.openWithMetadataRequest(file, snapshot), {22, 40, 18, 10}},
        {moBrowser.openWithMetadataRequest(file), {22, 40, 18, 10}},
        {moBrowser.openWithMetadataRequest(path, snapshot), {24, 15, 15, 40, 18, 10}},
        {moBrowser.metadataRequest(file, true), {22, 40}},
        {moBrowser.metadataRequest(file, snapshot), {22, 40}},
        {moBrowser.metadataRequest(path, snapshot, false), {24, 15, 15, 40}},
        {moBrowser.lookupRequest(file, QStringLiteral("x")), {22, 15}},
        {moBrowser.lookupRequest(path, snapshot), {24, 15, 15}},
        {moBrowser.openStreamRequest(QStringLiteral("Data")), {19}},
        {moBrowser.openStreamRequest(QStringLiteral("Data"), 5, 6), {19, 41}},
        {moBrowser.readRequest(5, 6), {41}},
        {moBrowser.closeRequest(), {4}},
        {moBrowser.directoryPathRequest(snapshot, file), {43}},
        {moBrowser.objectNameRequest(snapshot, file, file), {44}},
        // An empty path is the root followed directly by the next operation.
        {moBrowser.openRequest(QStringList(), snapshot), {24, 18, 10}},
    };
    // The whole list of codes is compared, so an operation that is missing, added or out of place
    // fails its case.
    for (CaseS const& c : cases) {
        EXPECT_EQ(c.msg.name(), QStringLiteral("RepositoryReaderOpRequest"));
        EXPECT_EQ(c.msg.destination(), moBrowser.address());
        EXPECT_EQ(opcodes(c.msg), c.codes);
    }

    // Operation 40 writes Type only when not 1, AddSourceMachine only when set.
    auto const withMetadata = ops(moBrowser.openWithMetadataRequest(file));
    // Index 1 is operation 40, because index 0 is the 22 that sets the handle.
    EXPECT_EQ(valueOf<unsigned>(withMetadata[1].second, QStringLiteral("Type")), 2u);
    EXPECT_TRUE(valueOf<bool>(withMetadata[1].second, QStringLiteral("AddSourceMachine")));
    auto const plain = ops(moBrowser.metadataRequest(file, snapshot));
    // Starts as true so that the check below can pass only if valueOf really reported the key as
    // missing.
    bool found = true;
    valueOf<unsigned>(plain[1].second, QStringLiteral("Type"), &found);
    EXPECT_FALSE(found);
    valueOf<bool>(plain[1].second, QStringLiteral("AddSourceMachine"), &found);
    EXPECT_FALSE(found);
    // Handles travel as their 32 bytes.
    auto const put = ops(moBrowser.openRequest(file, snapshot));
    EXPECT_EQ(valueOf<QByteArray>(put[0].second, QStringLiteral("FileHandle")), file.toBytes());
    EXPECT_EQ(valueOf<QByteArray>(put[0].second, QStringLiteral("Snapshot")), snapshot.toBytes());
    // The offset 0x100000000 is the first that does not fit in 32 bits; cut to 32 bits it would
    // arrive as 0.
    auto const read = ops(moBrowser.readRequest(0x100000000ull, 77));
    EXPECT_EQ(valueOf<unsigned long long>(read[0].second, QStringLiteral("ReadOffset")), 0x100000000ull);
    EXPECT_EQ(valueOf<unsigned>(read[0].second, QStringLiteral("ReadSize")), 77u);
}

TEST_F(RepBrowserTest, AHandleListIsTheSnapshotThenTheHandlesBackToBack)
{
    FileHandle const snapshot = handle(0x10, FileHandle::eSnapshot);
    QList<FileHandle> const handles{handle(1, FileHandle::eFileId), handle(2, FileHandle::eFileId)};
    // The handles travel in the raw data rather than as items, so the request needs just the one
    // operation 42 however long the list is.
    Msg const request = moBrowser.metadataListRequest(handles, snapshot);
    EXPECT_EQ(opcodes(request), QList<int>{42});
    // An ASSERT, because the next line dereferences the raw data.
    ASSERT_TRUE(request.rawData());
    QByteArray const raw(request.rawData()->data(), static_cast<int>(request.rawData()->size()));
    // Two handles give 96 bytes: 32 for the snapshot and 32 for each handle, with no count or
    // length between them.
    EXPECT_EQ(raw, snapshot.toBytes() + handles[0].toBytes() + handles[1].toBytes());
}

// The decoders return false on failure and leave the reason in lastError. The 22 expected here is
// an error for a message that is not a usable reply, and has nothing to do with operation 22.
TEST_F(RepBrowserTest, ConnectAndOpenDecodeTheirErrors)
{
    XmlList body = emptyList();
    body.set(QStringLiteral("Error"), 71, XmlList::eSetModify);
    Msg const refused(moBrowser.address(), RepBrowser::CONNECT_REPLY, body);
    EXPECT_FALSE(moBrowser.connected(refused));
    EXPECT_EQ(moBrowser.lastError(), 71u);
    // eSetModify replaces the 71 set above, so the same body now reports success.
    body.set(QStringLiteral("Error"), 0, XmlList::eSetModify);
    EXPECT_TRUE(moBrowser.connected(Msg(moBrowser.address(), RepBrowser::CONNECT_REPLY, body)));
    // The name is checked before success is granted: this body has error 0 and is still refused
    // because the message is not a connect reply.
    EXPECT_FALSE(moBrowser.connected(Msg(moBrowser.address(), QStringLiteral("Other"), body)));
    EXPECT_EQ(moBrowser.lastError(), 22u);
    EXPECT_FALSE(moBrowser.connected(Msg()));
    EXPECT_EQ(moBrowser.lastError(), 22u);

    EXPECT_TRUE(moBrowser.open(opReply(0, {result(22), result(18), result(10)})));
    EXPECT_FALSE(moBrowser.open(opReply(70, {result(22, 70)})));
    EXPECT_EQ(moBrowser.lastError(), 70u);
    // The name is right but the body has no "ReplyError". A missing error is a malformed reply,
    // not an error of 0.
    EXPECT_FALSE(moBrowser.closed(Msg(moBrowser.address(), RepBrowser::OP_REPLY, emptyList())));
    EXPECT_EQ(moBrowser.lastError(), 22u);
}

TEST_F(RepBrowserTest, MetadataNeedsARecordItCanDecode)
{
    RepMetadata const record = sampleRecord();
    RepMetadata got;
    // The record comes from the raw data of the reply, and the result of operation 40 may stand
    // behind others, here a 22.
    EXPECT_TRUE(moBrowser.metadata(got, opReply(0, {result(22), result(40)}, packed(record))));
    EXPECT_EQ(got.type(), RepMetadata::eSnapshot);
    EXPECT_EQ(got.dataSize(), 1234u);
    EXPECT_EQ(got.owner(), QStringLiteral("S-1-22-1-1000"));

    // Missing or cut-short raw data is a failure (10036) that leaves the
    // record as it was.
    RepMetadata untouched = sampleRecord();
    EXPECT_FALSE(moBrowser.metadata(untouched, opReply(0, {result(40)})));
    EXPECT_EQ(moBrowser.lastError(), 10036u);
    EXPECT_EQ(untouched.dataSize(), 1234u);
    // Twenty bytes end in the middle of the record's fixed fields, long before the owner and the
    // data size.
    EXPECT_FALSE(moBrowser.metadata(untouched, opReply(0, {result(40)}, packed(record).left(20))));
    EXPECT_EQ(moBrowser.lastError(), 10036u);
    // The length is given because the literal contains zero bytes, at the first of which the plain
    // constructor would stop. The record type 7 is unknown, so decoding fails although four bytes
    // are a complete type word.
    EXPECT_FALSE(moBrowser.openWithMetadata(untouched, opReply(0, {result(40)}, QByteArray("\x07\0\0\0", 4))));
    EXPECT_EQ(moBrowser.lastError(), 10036u);
    EXPECT_TRUE(moBrowser.openWithMetadata(got, opReply(0, {result(40)}, packed(record))));
    // A record of no kind is what the reader says for an object the store
    // cannot describe: it decodes.
    EXPECT_TRUE(moBrowser.metadata(got, opReply(0, {result(40)}, packed(RepMetadata()))));
    EXPECT_EQ(got.type(), RepMetadata::eInvalid);
}

TEST_F(RepBrowserTest, NamesAndPathsNeedTheirOperationAndKey)
{
    XmlList named = result(44);
    named.set(QStringLiteral("ObjectName"), QStringLiteral("file.txt"), XmlList::eSetModify);
    // A marker value: it must still be there after the failures below, which shows that a failing
    // call does not write to its result.
    QString name = QStringLiteral("before");
    EXPECT_TRUE(moBrowser.objectName(name, opReply(0, {named})));
    EXPECT_EQ(name, QStringLiteral("file.txt"));
    name = QStringLiteral("before");
    // Two ways to have no name, an operation 44 without its key and a reply without the operation,
    // end in the same error.
    EXPECT_FALSE(moBrowser.objectName(name, opReply(0, {result(44)})));
    EXPECT_EQ(moBrowser.lastError(), 10036u);
    EXPECT_FALSE(moBrowser.objectName(name, opReply(0, {})));
    EXPECT_EQ(moBrowser.lastError(), 10036u);
    EXPECT_EQ(name, QStringLiteral("before"));

    XmlList path = result(43);
    path.set(QStringLiteral("DirectoryPath"), QStringLiteral("a/b"), XmlList::eSetModify);
    QString text;
    EXPECT_TRUE(moBrowser.directoryPath(text, opReply(0, {path})));
    EXPECT_EQ(text, QStringLiteral("a/b"));
    EXPECT_FALSE(moBrowser.directoryPath(text, opReply(0, {result(43)})));
    EXPECT_EQ(moBrowser.lastError(), 10036u);
    // Here 10036 is the reader's own error. It equals the code the decoder sets for a missing
    // value, so lastError alone does not tell the two apart.
    EXPECT_FALSE(moBrowser.directoryPath(text, opReply(10036, {result(43, 10036)})));
    EXPECT_EQ(moBrowser.lastError(), 10036u);
}

TEST_F(RepBrowserTest, ReadGivesTheRawDataEvenWhenEmpty)
{
    XmlList read = result(41);
    read.set(QStringLiteral("EOF"), true, XmlList::eSetModify);
    bool end = false;
    boost::shared_ptr<Quarn::Buffer> data;
    // The reply has no raw data, yet the caller gets a buffer of size 0 and not a null pointer, so
    // a successful read can be used without a null check.
    EXPECT_TRUE(moBrowser.read(end, data, opReply(0, {read})));
    EXPECT_TRUE(end);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->size(), 0u);
    read.set(QStringLiteral("EOF"), false, XmlList::eSetModify);
    EXPECT_TRUE(moBrowser.read(end, data, opReply(0, {read}, QByteArray("abc"))));
    EXPECT_FALSE(end);
    EXPECT_EQ(QByteArray(data->data(), 3), QByteArray("abc"));
    // "EOF" is required: without it the caller could not know whether to go on reading, so the
    // reply fails even though operation 41 succeeded.
    EXPECT_FALSE(moBrowser.read(end, data, opReply(0, {result(41)})));
    EXPECT_EQ(moBrowser.lastError(), 10036u);
    EXPECT_FALSE(moBrowser.read(end, data, opReply(0, {result(19)})));
    EXPECT_EQ(moBrowser.lastError(), 10036u);
}

// The browser keeps the state of a listing: the flags of the request, the directory handle from
// the reply and the cookie of the last entry decoded. The next request is built from these, so the
// calls must go request, readdir, next request.
TEST_F(RepBrowserTest, ListingFollowsCookiesAndDropsACutEntry)
{
    FileHandle const directory = handle(0x30);
    FileHandle const snapshot = handle(0x10, FileHandle::eSnapshot);
    // The two flags ask for metadata and for handles, in that order, and the 2 is the entry count.
    // A new listing starts at cookie 0.
    Msg const first = moBrowser.readDirRequest(directory, snapshot, true, true, 2);
    EXPECT_EQ(opcodes(first), (QList<int>{22, 10, 26}));
    auto const readdir = ops(first)[2].second;
    EXPECT_EQ(valueOf<unsigned long long>(readdir, QStringLiteral("ReadDirCookie")), 0u);
    EXPECT_EQ(valueOf<unsigned>(readdir, QStringLiteral("ReadDirCount")), 2u);
    EXPECT_TRUE(valueOf<bool>(readdir, QStringLiteral("ReadDirMetadata")));
    EXPECT_TRUE(valueOf<bool>(readdir, QStringLiteral("ReadDirFh")));

    RepMetadata const record = sampleRecord();
    FileHandle const one = handle(0x41);
    FileHandle const two = handle(0x42);
    AlignedPackBuffer packer;
    appendEntry(packer, 0x40, 1, QStringLiteral("one"), &one, &record);
    appendEntry(packer, 0x80, 2, QStringLiteral("two"), &two, &record);
    QByteArray whole = bytesOf(packer);
    // The second entry is cut inside its record.
    QByteArray const cut = whole.left(whole.size() - 20);
    // The answer to operation 10 carries the handle of the directory itself, which the browser
    // stores and reports through directory().
    XmlList getFh = result(10);
    getFh.set(QStringLiteral("FileHandle"), directory.toBytes(), XmlList::eSetModify);
    XmlList page = result(26);
    page.set(QStringLiteral("DirEOF"), false, XmlList::eSetModify);
    bool more = false;
    QList<RepBrowser::EntryS> entries;
    // A cut entry does not fail the page: the call succeeds with the entries decoded before it,
    // and "two" is left out completely.
    ASSERT_TRUE(moBrowser.readdir(more, entries, opReply(0, {result(22), getFh, page}, cut)));
    // The result is the reverse of "DirEOF": false there means that more pages follow.
    EXPECT_TRUE(more);
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].msName, QStringLiteral("one"));
    EXPECT_EQ(entries[0].muiType, 1u);
    EXPECT_EQ(entries[0].moHandle, one);
    EXPECT_EQ(entries[0].moMetadata.dataSize(), 1234u);
    EXPECT_EQ(moBrowser.directory(), directory);
    // The next page goes on after the last complete entry.
    Msg const next = moBrowser.readDirNextRequest();
    // Operation 10 is gone from the follow-up, as the first reply has already given the handle.
    EXPECT_EQ(opcodes(next), (QList<int>{22, 26}));
    EXPECT_EQ(valueOf<QByteArray>(ops(next)[0].second, QStringLiteral("FileHandle")), directory.toBytes());
    // The cookie is 0x40, from "one", and not 0x80, so the reader sends "two" again and the cut
    // loses no entry.
    EXPECT_EQ(valueOf<unsigned long long>(ops(next)[1].second, QStringLiteral("ReadDirCookie")), 0x40u);

    // Without "DirEOF" there are no more pages.
    entries.clear();
    // The flag was left true by the first page, so the false below shows that readdir writes it
    // even when the item is missing.
    ASSERT_TRUE(moBrowser.readdir(more, entries, opReply(0, {result(22), result(26)}, whole)));
    EXPECT_FALSE(more);
    EXPECT_EQ(entries.size(), 2);
    EXPECT_EQ(moBrowser.cookie(), 0x80u);
    // A page without raw data is a success with no entries.
    entries.clear();
    page.set(QStringLiteral("DirEOF"), true, XmlList::eSetModify);
    EXPECT_TRUE(moBrowser.readdir(more, entries, opReply(0, {page})));
    EXPECT_TRUE(entries.isEmpty());
    EXPECT_FALSE(more);
}

TEST_F(RepBrowserTest, AListedHandleMustBeA32ByteBlob)
{
    // Sent nowhere: the call sets what readdir will expect in each entry, here handles (true) but
    // no metadata (false).
    moBrowser.readDirRequest(handle(0x30), false, true, 0);
    // A 31-byte blob fails its entry; the entries before it stand.
    FileHandle const one = handle(0x41);
    AlignedPackBuffer packer;
    appendEntry(packer, 0x40, 1, QStringLiteral("one"), &one, nullptr);
    // Written by hand because appendEntry can only write a handle in its full length.
    packer.append(static_cast<unsigned long long>(0x80));
    packer.append(1u);
    packer.append(QStringLiteral("bad"));
    packer.append(one.toBytes().left(31));
    packer.paddedExtent();
    bool more = true;
    QList<RepBrowser::EntryS> entries;
    XmlList page = result(26);
    page.set(QStringLiteral("DirEOF"), true, XmlList::eSetModify);
    ASSERT_TRUE(moBrowser.readdir(more, entries, opReply(0, {page}, bytesOf(packer))));
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].moHandle, one);
    // The cookie stays with the last good entry, so a follow-up request would start at the bad one
    // again.
    EXPECT_EQ(moBrowser.cookie(), 0x40u);

    // A GETFH whose handle is not 32 bytes fails the page with 10001.
    XmlList getFh = result(10);
    getFh.set(QStringLiteral("FileHandle"), QByteArray(31, 'x'), XmlList::eSetModify);
    // A bad directory handle costs the whole page, unlike a bad handle in an entry, which ends the
    // list there.
    EXPECT_FALSE(moBrowser.readdir(more, entries, opReply(0, {getFh, page})));
    EXPECT_EQ(moBrowser.lastError(), 10001u);
    // No READDIR: failure with error 0.
    EXPECT_FALSE(moBrowser.readdir(more, entries, opReply(0, {result(22)})));
    EXPECT_EQ(moBrowser.lastError(), 0u);
    // Without handles the entry's handle is invalid.
    moBrowser.readDirRequest(handle(0x30), false, false, 0);
    AlignedPackBuffer plain;
    appendEntry(plain, 0x40, 1, QStringLiteral("one"), nullptr, nullptr);
    entries.clear();
    ASSERT_TRUE(moBrowser.readdir(more, entries, opReply(0, {page}, bytesOf(plain))));
    ASSERT_EQ(entries.size(), 1);
    EXPECT_TRUE(entries[0].moHandle.isInvalid());
}

TEST_F(RepBrowserTest, HandleListAnswersDecodeOnePerHandle)
{
    QList<RepBrowser::DescribedS> described;
    // No raw data means no handles to describe, which is a success with an empty list.
    EXPECT_TRUE(moBrowser.metadataList(described, opReply(0, {result(42)})));
    EXPECT_TRUE(described.isEmpty());
    AlignedPackBuffer packer;
    FileHandle const one = handle(1, FileHandle::eFileId);
    FileHandle const two = handle(2, FileHandle::eFileId);
    QByteArray bytes = one.toBytes();
    // The handle is 32 bytes without a length word, directly followed by its record.
    packer.append(bytes.constData(), 32);
    sampleRecord().serialize(packer);
    bytes = two.toBytes();
    packer.append(bytes.constData(), 32);
    // A handle the store cannot describe still gets its four zero bytes, so the entry stays in the
    // list and the answer keeps one place for each handle asked for.
    RepMetadata().serialize(packer);
    ASSERT_TRUE(moBrowser.metadataList(described, opReply(0, {result(42)}, bytesOf(packer))));
    ASSERT_EQ(described.size(), 2);
    EXPECT_EQ(described[0].moHandle, one);
    EXPECT_EQ(described[0].moMetadata.dataSize(), 1234u);
    EXPECT_EQ(described[1].moHandle, two);
    EXPECT_EQ(described[1].moMetadata.type(), RepMetadata::eInvalid);
    EXPECT_FALSE(moBrowser.metadataList(described, opReply(70, {result(42, 70)})));
    EXPECT_EQ(moBrowser.lastError(), 70u);
}
