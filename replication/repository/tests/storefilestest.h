/*
 * Runs each test against stores in a private directory tree by pointing the process environment at
 * it, then puts the environment back. Set-up leaves a started stream store and an initialized
 * store layer, sharing one pointer. A test can close both and open them again over the same paths
 * to see what survives on disk. The static helpers either work through a live store or go directly
 * to its node file.
 */
#ifndef REPLICATION_REPOSITORY_TESTS_STOREFILESTEST_H
#define REPLICATION_REPOSITORY_TESTS_STOREFILESTEST_H

#include "streamstest.h"

#include "replication/repository/filenode.h"
#include "replication/repository/store.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"
#include "baselibrary/tests/tracetesthelpers.h"

#include <boost/make_shared.hpp>

#include <QFile>

// Stores under a home of the test's own (the stores directory is
// "<temporary>/home/repository/stores"), over a stream store in the same
// temporary directory, with a text trace of the application module.
class StoreFilesTest : public StreamsTest {
protected:
    // The order matters: a saved value is matched to its variable by index alone.
    static constexpr char const* ENVIRONMENT[] = {"QUARN_HOME", "QUARN_REGISTRY", "QUARN_REPOSITORY",
                                                  "QUARN_CATALOG_STORE", "QUARN_REPOSITORY_STORES"};

    void SetUp() override
    {
        StreamsTest::SetUp();
        // Saved before anything is changed. An unset variable is kept as a null array, which
        // differs from one set to an empty value.
        for (char const* name : ENVIRONMENT)
            mtSaved.append(qgetenv(name));
        QString const base = moDirectory.path();
        QString const home = base + QStringLiteral("/home");
        ASSERT_TRUE(QDir().mkpath(home));
        QFile registry(base + QStringLiteral("/registry.cfg"));
        ASSERT_TRUE(registry.open(QIODevice::WriteOnly));
        registry.close();
        qputenv("QUARN_HOME", QFile::encodeName(home));
        qputenv("QUARN_REGISTRY", QFile::encodeName(registry.fileName()));
        qputenv("QUARN_REPOSITORY", QFile::encodeName(home + QStringLiteral("/repository")));
        qputenv("QUARN_CATALOG_STORE", QFile::encodeName(home + QStringLiteral("/catalog")));
        // Removed rather than set, so that a value inherited from the caller's environment cannot
        // take the place of the directory under the test's home.
        qunsetenv("QUARN_REPOSITORY_STORES");
        // The paths are set up afresh only once the variables are in place, and before any store
        // is opened.
        Quarn::FixedPath::reset();
        ASSERT_TRUE(Quarn::FixedPath::initialize());
        msTrace = base + QStringLiteral("/trace");
        ASSERT_TRUE(moTrace.file(msTrace, 0, 0, Quarn::Trace::eTraceFileText));
        Quarn::Trace::setLevel(TraceNormal, unsigned(Quarn::eTraceApplication));
        openStreams();
    }

    void TearDown() override
    {
        // Stores and streams close while the test's paths are still in force; only then are the
        // paths and the environment undone.
        closeAll();
        Quarn::FixedPath::reset();
        // Bounded by what was saved: if set-up stopped before saving, the list is empty and no
        // variable is touched.
        for (int i = 0; i < mtSaved.size(); ++i) {
            if (mtSaved[i].isNull())
                qunsetenv(ENVIRONMENT[i]);
            else
                qputenv(ENVIRONMENT[i], mtSaved[i]);
        }
        StreamsTest::TearDown();
    }

    // To reopen within a test, call closeAll() first; otherwise the shared pointer is replaced
    // without endThread() on the old streams.
    void openStreams(Quarn::XmlList const& configuration = Quarn::XmlList())
    {
        mpoShared = boost::make_shared<Streams>(msStreams, msData);
        mpoShared->beginThread();
        Store::initialize(configuration, mpoShared, {});
    }

    // May be called again after a test has closed by itself, as TearDown() does: the null pointer
    // then skips the stream part. The store layer goes first because it was given these streams.
    void closeAll()
    {
        Store::shutdown();
        if (mpoShared) {
            mpoShared->endThread();
            mpoShared.reset();
        }
    }

    static Store::StreamS stream(std::uint32_t replayId = 7)
    {
        Store::StreamS stream;
        stream.muiReplayId = replayId;
        stream.moSourceMachine = Quarn::MachineName(QStringLiteral("source@1"));
        stream.msName = QStringLiteral("Source files");
        return stream;
    }

    // The first 1024 bytes of the store's control block, read from disk.
    static QByteArray controlBytes(std::uint64_t storeId)
    {
        // The control block begins one block into the file. A failed open or seek gives an empty
        // array, and a short file gives fewer bytes.
        QFile files(QDir(Store::directory(storeId)).filePath(Store::FILES));
        if (!files.open(QIODevice::ReadOnly) || !files.seek(Store::FILES_BLOCK_SIZE))
            return QByteArray();
        return files.read(Store::FILES_BLOCK_SIZE);
    }

    static bool writeControlBytes(std::uint64_t storeId, QByteArray const& bytes)
    {
        // ReadWrite keeps the rest of the file, where WriteOnly alone would truncate it.
        QFile files(QDir(Store::directory(storeId)).filePath(Store::FILES));
        return files.open(QIODevice::ReadWrite) && files.seek(Store::FILES_BLOCK_SIZE) &&
               files.write(bytes) == bytes.size();
    }

    QString traceText() const
    {
        return TraceTestHelpers::readLines(msTrace + QStringLiteral(".tra")).join(QLatin1Char('\n'));
    }

    // A file with a "Data" stream of the bytes given in the store's root; its
    // node number.
    static std::uint64_t fileWith(Store& store, QByteArray const& bytes)
    {
        // EXPECT with explicit returns is used because ASSERT needs a void function. Zero means no
        // record or no handle; a failed write is reported but still returns the number.
        char* record = store.newNode();
        EXPECT_NE(record, nullptr);
        if (record == nullptr)
            return 0;
        FileNode::setWord(record, FileNode::LINK_COUNT, 1);
        FileNode::setWord(record, FileNode::REFERENCE_COUNT, 1);
        FileNode::setWord(record, FileNode::TYPE_WORD, 1);
        NodeInfo info(store.caseSensitivity(), NodeInfo::eNodeInfoNode);
        EXPECT_TRUE(store.updateNodeInfo(record, info));
        // Read before the release, after which the record pointer is no longer used; the file is
        // reached again by number.
        std::uint64_t const node = FileNode::nodeNumber(record);
        store.releaseFileNode(record, false);
        store.nodePointer().newId(node, store.currentInstance());
        FileNode::Pointer file = store.passiveHandle(node, Store::MustExist);
        EXPECT_TRUE(file);
        if (!file)
            return 0;
        FileNode::Pointer copy;
        auto handle = file->createActiveStream(copy, NodeInfo::DATA, true);
        EXPECT_TRUE(handle);
        EXPECT_TRUE(file->write(copy, handle, 100, 0, bytes.constData(), static_cast<unsigned>(bytes.size()), false));
        return node;
    }

    QList<QByteArray> mtSaved;
    QString msTrace;
    Quarn::Trace moTrace;
    boost::shared_ptr<Streams> mpoShared;
};

#endif
