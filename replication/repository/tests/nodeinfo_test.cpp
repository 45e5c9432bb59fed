/*
 * Pins down the byte layout of node info records and the behaviour of the stream list they carry.
 * The layout tests build a record, pack it and compare the bytes with fixed ones, then read bytes
 * back and look at the fields, so packing and reading are also checked apart from each other. One
 * 43-byte example serves as the expected result and, shortened or altered, as the old form and as
 * most of the damaged input. The tests that need real streams or the trace text run on the
 * StoreTest fixture; there the streams are written to the shared store first and entered in the
 * record by id.
 */
#include "storetest.h"

#include "replication/repository/nodeinfo.h"

namespace {

// Copies the bytes out, because the buffer ends with this call.
QByteArray packed(NodeInfo const& info)
{
    AlignedPackBuffer buffer;
    Quarn::Extent const bytes = info.pack(buffer);
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// The case rule is not part of the record: whoever reads it supplies the rule, so the same bytes
// can be read under either one.
NodeInfo read(QByteArray const& bytes, NodeInfo::CaseSensitivityE sensitivity = NodeInfo::eCaseInsensitive)
{
    return NodeInfo(sensitivity, Quarn::Extent(bytes.constData(), static_cast<unsigned>(bytes.size())));
}

// The tests below alter this record by offset: the number of streams is at 16, the length of the
// name in bytes at 20, and the last byte is the sparse flag. A change to the layout has to be
// followed there too.
QByteArray const NODE_43 = QByteArray::fromHex("03000000"
                                               "00000000"
                                               "20000000"
                                               "00000000"
                                               "01000000"
                                               "08000000"
                                               "4400610074006100"
                                               "0500000000000000"
                                               "000100");

TEST(NodeInfoRecord, NodeExampleIs43Bytes)
{
    NodeInfo info(NodeInfo::eCaseInsensitive, NodeInfo::eNodeInfoNode);
    info.setAttributes(0x20);
    info.addStream(QStringLiteral("Data"), 5, false, true, false);
    // Compared as hexadecimal text, so that a failure shows the bytes that differ.
    EXPECT_EQ(packed(info).toHex(), NODE_43.toHex());

    NodeInfo const back = read(NODE_43);
    EXPECT_EQ(back.type(), NodeInfo::eNodeInfoNode);
    EXPECT_EQ(back.attributes(), 0x20u);
    ASSERT_EQ(back.streamCount(), 1);
    EXPECT_EQ(back.streams().at(0).msName, QStringLiteral("Data"));
    EXPECT_EQ(back.streams().at(0).muiId, 5u);
    EXPECT_TRUE(back.streams().at(0).mbDedup);
    EXPECT_FALSE(back.streams().at(0).mbDirty);
}

TEST(NodeInfoRecord, RootExampleIs20Bytes)
{
    NodeInfo info(NodeInfo::eCaseSensitive, NodeInfo::eNodeInfoRoot);
    info.setPlaceHolder(true);
    QByteArray const expected = QByteArray::fromHex("01000000" "01000000" "00000000" "00000000" "00000000");
    EXPECT_EQ(packed(info).toHex(), expected.toHex());

    info.setSourceMachine(QStringLiteral("src"));
    info.setStoreName(QStringLiteral("C:"));
    // An id that uses all eight bytes with different values, so a cut or swapped half would show.
    // The sparse flag is set here only to see it dropped below.
    info.addStream(QStringLiteral("Data"), 0x1122334455667788ull, true, false, true);
    NodeInfo const back = read(packed(info));
    EXPECT_EQ(back.type(), NodeInfo::eNodeInfoRoot);
    EXPECT_TRUE(back.placeHolder());
    EXPECT_EQ(back.sourceMachine(), QStringLiteral("src"));
    EXPECT_EQ(back.storeName(), QStringLiteral("C:"));
    ASSERT_EQ(back.streamCount(), 1);
    EXPECT_EQ(back.streams().at(0).muiId, 0x1122334455667788ull);
    EXPECT_TRUE(back.streams().at(0).mbDirty);
    EXPECT_FALSE(back.streams().at(0).mbDedup);
    // A root keeps no sparse flag.
    EXPECT_FALSE(back.streams().at(0).mbSparse);
}

TEST(NodeInfoRecord, OldFormReadsAsNewAndWritesTheSparseFlag)
{
    // The old form has its own type, 2, and lacks the sparse flag at the end, hence 42 bytes. Read
    // and packed again, it becomes type 3 with the flag written as 0, which is the 43-byte example
    // exactly.
    QByteArray old = NODE_43.left(42);
    old[0] = 2;
    NodeInfo const back = read(old);
    EXPECT_EQ(back.type(), NodeInfo::eNodeInfoNode);
    ASSERT_EQ(back.streamCount(), 1);
    EXPECT_FALSE(back.streams().at(0).mbSparse);
    EXPECT_EQ(packed(back).toHex(), NODE_43.toHex());
}

TEST(NodeInfoRecord, OtherTypesPackAsTheirTypeWordAlone)
{
    NodeInfo info(NodeInfo::eCaseInsensitive, NodeInfo::eNodeInfoInvalid);
    // The stream is added to show that it is left out: only the four bytes of the type are
    // written.
    info.addStream(QStringLiteral("Data"), 5, false, true, false);
    EXPECT_EQ(packed(info).toHex(), QByteArray("00000000"));
}

TEST(NodeInfoRecord, AlignmentAfterOddBools)
{
    NodeInfo info(NodeInfo::eCaseInsensitive, NodeInfo::eNodeInfoNode);
    info.addStream(QStringLiteral("Data"), 1, false, true, false);
    info.addStream(QStringLiteral("abc"), 2, true, true, true);
    QByteArray const bytes = packed(info);
    // The first stream ends at 43; the second name's count at 44, its six
    // bytes at 48, its id at the next multiple of 8.
    EXPECT_EQ(qFromLittleEndian<quint32>(bytes.constData() + 44), 6u);
    EXPECT_EQ(qFromLittleEndian<quint64>(bytes.constData() + 56), 2u);
    // The second id takes bytes 56 to 63 and its three flags 64 to 66. Nothing pads the end, so
    // the size is 67.
    EXPECT_EQ(bytes.size(), 67);
    EXPECT_EQ(read(bytes).streamCount(), 2);
}

class NodeInfoBadInput : public StoreTest {};

TEST_F(NodeInfoBadInput, UnreadableRecordsAreInvalidWithTheirTraces)
{
    // `streams` is the number of entries still listed after the failed read, and a null `trace`
    // means that no text is looked for.
    struct Case {
        char const* name;
        QByteArray bytes;
        int streams;
        char const* trace;
    };
    QByteArray twoCounted = NODE_43;
    // Two streams are announced but only one is there. The first is read before the data runs out,
    // and it stays in the list although the record becomes invalid.
    twoCounted[16] = 2;
    QByteArray rootShort = QByteArray::fromHex("01000000" "00000000" "00000000" "00000000" "02000000");
    QByteArray hugeCount = NODE_43;
    // With a count of 0xFFFFFFFF the reading has to stop at the end of the data, just as with a
    // count of 2, and leaves the same single entry.
    hugeCount[16] = char(0xFF);
    hugeCount[17] = char(0xFF);
    hugeCount[18] = char(0xFF);
    hugeCount[19] = char(0xFF);
    QByteArray longName = NODE_43;
    longName[20] = char(0xF0); // a name longer than the record
    Case const cases[] = {
        {"empty", QByteArray(), 0, nullptr},
        {"type 0", QByteArray::fromHex("00000000ffff"), 0, nullptr},
        {"short type", QByteArray::fromHex("0300"), 0, nullptr},
        {"type 7", QByteArray::fromHex("07000000"), 0, "Invalid Node Info type 7"},
        {"count above data", twoCounted, 1, "Failed to unpack node info"},
        {"count of all ones", hugeCount, 1, "Failed to unpack node info"},
        {"name past the end", longName, 0, "Failed to unpack node info"},
        {"root short", rootShort, 0, "Failed to unpack root node info"},
        {"cut in the header", NODE_43.left(10), 0, "Failed to unpack node info"},
    };
    for (Case const& c : cases) {
        NodeInfo const info = read(c.bytes);
        EXPECT_EQ(info.type(), NodeInfo::eNodeInfoInvalid) << c.name;
        EXPECT_EQ(info.streamCount(), c.streams) << c.name;
        if (c.trace != nullptr) {
            EXPECT_TRUE(traceText().contains(QLatin1String(c.trace))) << c.name;
        }
    }
    // Counted over all cases: only type 7 is reported. An empty record, a cut type word and type 0
    // are invalid without this message.
    EXPECT_EQ(traceText().count(QStringLiteral("Invalid Node Info type")), 1);
}

TEST(NodeInfoRecord, NamesCompareByTheCaseRule)
{
    NodeInfo insensitive(NodeInfo::eCaseInsensitive, NodeInfo::eNodeInfoNode);
    insensitive.addStream(QStringLiteral("Data"), 7, false, true, false);
    EXPECT_TRUE(insensitive.hasStream(QStringLiteral("data")));
    // The same bytes read under the other rule: "data" no longer finds the stream that was found
    // before packing.
    NodeInfo const sensitive = read(packed(insensitive), NodeInfo::eCaseSensitive);
    EXPECT_FALSE(sensitive.hasStream(QStringLiteral("data")));
    EXPECT_TRUE(sensitive.hasStream(QStringLiteral("Data")));
    EXPECT_TRUE(sensitive.hasStream(7));
    EXPECT_EQ(sensitive.streamName(7), QStringLiteral("Data"));
    EXPECT_EQ(sensitive.streamName(8), QString());
}

TEST(NodeInfoRecord, CopiesShareTheListUntilOneChanges)
{
    NodeInfo a(NodeInfo::eCaseInsensitive, NodeInfo::eNodeInfoNode);
    a.addStream(QStringLiteral("Data"), 1, false, true, false);
    NodeInfo b = a;
    // Changing the copy must leave the original's flag alone. The last check asks for id 2, which
    // is not in the list, so nothing is set and the result is false.
    EXPECT_TRUE(b.setStreamDirty(1));
    EXPECT_FALSE(a.streamDirty(1));
    EXPECT_TRUE(b.streamDirty(1));
    EXPECT_FALSE(b.setStreamSparse(2));
}

class NodeInfoStreams : public StoreTest {
protected:
    // Writes the bytes to a new stream of the shared store and returns its id. The handle is
    // closed on return, before a test asks for the size. EXPECT is used because ASSERT cannot
    // return from a function with a result; after a failed write the id is still returned.
    std::uint64_t stream(QByteArray const& bytes)
    {
        std::uint64_t const id = mpoShared->newStream();
        auto handle = mpoShared->handle(id, false);
        EXPECT_TRUE(handle->write(0, bytes.constData(), static_cast<unsigned>(bytes.size()), false));
        return id;
    }
};

TEST_F(NodeInfoStreams, RemoveRenameAndSizes)
{
    NodeInfo info(NodeInfo::eCaseInsensitive, NodeInfo::eNodeInfoNode);
    std::uint64_t const data = stream("12345");
    std::uint64_t const ea = stream("ea");
    std::uint64_t const sec = stream("security!");
    info.addStream(QStringLiteral("Data"), data, false, true, false);
    info.addStream(QStringLiteral("Ea"), ea, false, true, false);
    info.addStream(QStringLiteral("Security"), sec, false, true, false);
    EXPECT_EQ(info.streamSize(*mpoShared, QStringLiteral("data")), 5u);
    EXPECT_EQ(info.streamSize(*mpoShared, sec), 9u);
    // Three streams are listed but two come back: this level leaves out Data, and the others keep
    // their order.
    QList<NodeInfo::StreamListEntry> const list = info.streamList(*mpoShared, 2);
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list.at(0).msName, QStringLiteral("Ea"));
    EXPECT_EQ(list.at(1).muiSize, 9u);

    // Renaming to itself does nothing; onto an existing name removes that one.
    EXPECT_FALSE(info.renameStream(*mpoShared, QStringLiteral("Ea"), QStringLiteral("ea")));
    // Security names another stream here, so that entry goes and the list shrinks from three to
    // two; the name now belongs to the id that was Ea's.
    EXPECT_TRUE(info.renameStream(*mpoShared, QStringLiteral("Ea"), QStringLiteral("Security")));
    EXPECT_EQ(info.streamCount(), 2);
    EXPECT_EQ(info.streamName(ea), QStringLiteral("Security"));
    EXPECT_FALSE(info.hasStream(sec));

    // Takes away everything except Data. The result tells whether anything was removed, so the
    // same call repeated returns false.
    EXPECT_TRUE(info.removeStreams(*mpoShared, false));
    EXPECT_EQ(info.streamIds(), QList<std::uint64_t>{data});
    EXPECT_FALSE(info.removeStreams(*mpoShared, false));
    EXPECT_TRUE(info.removeStream(*mpoShared, QStringLiteral("DATA")));
    EXPECT_EQ(info.streamCount(), 0);
    EXPECT_FALSE(info.removeStream(*mpoShared, data));
}

TEST_F(NodeInfoStreams, LostStreamsAreReported)
{
    NodeInfo info(NodeInfo::eCaseInsensitive, NodeInfo::eNodeInfoNode);
    // This id was never created in the store, so the entry points to nothing: there is no handle,
    // the size counts as 0 and the loss is traced.
    info.addStream(QStringLiteral("Data"), 0x77777, false, true, false);
    EXPECT_FALSE(info.streamHandle(*mpoShared, QStringLiteral("Data")));
    EXPECT_EQ(info.streamSize(*mpoShared, QStringLiteral("Data")), 0u);
    EXPECT_TRUE(traceText().contains(QStringLiteral("Lost stream"))) << traceText().toStdString();
    // A removal still drops the entry.
    EXPECT_TRUE(info.removeStream(*mpoShared, QStringLiteral("Data")));
    EXPECT_EQ(info.streamCount(), 0);
}

TEST_F(NodeInfoStreams, MetadataOfDataAndOfEveryStream)
{
    NodeInfo info(NodeInfo::eCaseInsensitive, NodeInfo::eNodeInfoNode);
    std::uint64_t const ea = stream("ea");
    std::uint64_t const data = stream("1234567");
    // Data comes second on purpose: a data size of 7 and not 2 shows that it is found by name and
    // not by position.
    info.addStream(QStringLiteral("Ea"), ea, false, true, false);
    info.addStream(QStringLiteral("Data"), data, false, true, false);
    RepMetadata one;
    info.metadata(*mpoShared, one, 1);
    EXPECT_EQ(one.type(), RepMetadata::eSnapshot);
    EXPECT_EQ(one.dataSize(), 7u);
    RepMetadata all;
    // Level 1 gave a snapshot with the size of the data alone; level 2 gives a backup that lists
    // both streams with their sizes and still reports the data size.
    info.metadata(*mpoShared, all, 2);
    EXPECT_EQ(all.type(), RepMetadata::eBackup);
    ASSERT_EQ(all.streams().size(), 2);
    EXPECT_EQ(all.streams().at(0).msName, QStringLiteral("Ea"));
    EXPECT_EQ(all.streams().at(0).mulSize, 2u);
    EXPECT_EQ(all.dataSize(), 7u);
}

} // namespace
