/*
 * Gives each test a running stream store, a Store opened over its node files alone, and a text
 * trace that can be searched afterwards. Opening goes from the streams through Store::initialize
 * to the store, and closeAll goes back the other way; reopenStore does both to show what survives
 * on disk. The helpers write node records directly and read them back through passive handles, all
 * on the one store in mpoStore.
 */
#ifndef REPLICATION_REPOSITORY_TESTS_STORETEST_H
#define REPLICATION_REPOSITORY_TESTS_STORETEST_H

#include "streamstest.h"

#include "replication/repository/filenode.h"
#include "replication/repository/store.h"

#include "baselibrary/trace.h"
#include "baselibrary/tests/tracetesthelpers.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <boost/make_shared.hpp>

// A stream store and the node files of one store in a temporary directory,
// with a text trace of the application module to look for messages in.
class StoreTest : public StreamsTest {
protected:
    static constexpr std::uint64_t STORE_ID = 0x1234;

    void SetUp() override
    {
        StreamsTest::SetUp();
        msStore = QDir(moDirectory.path()).filePath(QStringLiteral("store"));
        msTrace = QDir(moDirectory.path()).filePath(QStringLiteral("trace"));
        // The trace is opened before the streams and the store, so messages from their opening are
        // in it too.
        ASSERT_TRUE(moTrace.file(msTrace, 0, 0, Quarn::Trace::eTraceFileText));
        Quarn::Trace::setLevel(TraceNormal, unsigned(Quarn::eTraceApplication));
        openStreams();
        mpoStore = Store::openNodes(STORE_ID, msStore, NodeInfo::eCaseInsensitive, 1, true);
        ASSERT_TRUE(mpoStore);
    }

    void TearDown() override
    {
        // Everything is closed before the base class cleans up, because the store's files lie in
        // its directory.
        closeAll();
        StreamsTest::TearDown();
    }

    void openStreams()
    {
        mpoShared = boost::make_shared<Streams>(msStreams, msData);
        mpoShared->beginThread();
        Store::initialize(Quarn::XmlList(), mpoShared, {});
    }

    void closeAll()
    {
        // The fixture lets go of its store before the shutdown, and the streams' thread ends only
        // after it.
        mpoStore.reset();
        Store::shutdown();
        // TearDown runs even when SetUp stopped at a failed assertion, so there may be no streams
        // yet.
        if (mpoShared) {
            mpoShared->endThread();
            mpoShared.reset();
        }
    }

    // Closes everything and opens it again at the instance given.
    void reopenStore(std::uint32_t instance)
    {
        closeAll();
        openStreams();
        // The last argument is false here and true in SetUp: this store already has its files.
        mpoStore = Store::openNodes(STORE_ID, msStore, NodeInfo::eCaseInsensitive, instance, false);
        ASSERT_TRUE(mpoStore);
    }

    // A new file of the current instance with one link and one reference;
    // its file id.
    std::uint64_t newFile(std::uint32_t type = 1)
    {
        char* record = mpoStore->newNode();
        // EXPECT and not ASSERT, because googletest's ASSERT macros need a function that returns
        // void.
        EXPECT_NE(record, nullptr);
        FileNode::setWord(record, FileNode::LINK_COUNT, 1);
        FileNode::setWord(record, FileNode::REFERENCE_COUNT, 1);
        FileNode::setWord(record, FileNode::TYPE_WORD, type);
        NodeInfo info(NodeInfo::eCaseInsensitive, NodeInfo::eNodeInfoNode);
        EXPECT_TRUE(mpoStore->updateNodeInfo(record, info));
        // The number is read while the record is still held; after the release the record must not
        // be used.
        std::uint64_t const node = FileNode::nodeNumber(record);
        mpoStore->releaseFileNode(record, false);
        return mpoStore->nodePointer().newId(node, mpoStore->currentInstance());
    }

    FileNode::Pointer live(std::uint64_t fileId)
    {
        return mpoStore->passiveHandle(mpoStore->fileNode(fileId, 0), Store::MustExist);
    }

    // What an active handle does with a copy: the file id moves to it.
    void adopt(std::uint64_t fileId, FileNode::Pointer const& copy)
    {
        ASSERT_TRUE(copy);
        std::uint32_t const old = mpoStore->nodePointer().newInstance(fileId, copy->nodeNumber(),
                                                                      mpoStore->currentInstance());
        ASSERT_NE(old, 0u);
    }

    StreamsCheck::ReportS checkStores()
    {
        StreamsCheck::ReportS report;
        StreamsCheck(msStreams, msData, {msStore}).run(report);
        return report;
    }

    QString traceText() const
    {
        return TraceTestHelpers::readLines(msTrace + QStringLiteral(".tra")).join(QLatin1Char('\n'));
    }

    static QByteArray readStream(FileNode& node, QString const& name)
    {
        auto handle = node.findStream(name, true);
        if (!handle)
            return QByteArray();
        QByteArray bytes(static_cast<qsizetype>(handle->size()), '\0');
        // A short read gives a text of its own, since an empty result already means a missing or
        // an empty stream.
        if (!bytes.isEmpty() && handle->read(0, bytes.data(), static_cast<unsigned>(bytes.size())) != bytes.size())
            return QByteArray("<short read>");
        return bytes;
    }

    QString msStore;
    QString msTrace;
    Quarn::Trace moTrace;
    boost::shared_ptr<Streams> mpoShared;
    Store::Pointer mpoStore;
};

#endif
