/*
 * Gives tests a store to read and a record of what it should hold. Each test's set-up initialises
 * the store registry, but no store exists until makeStore runs, and the methods that add, erase or
 * build the tree need one. Adding and erasing change the store first and the model after it, so a
 * test can compare what the store lists with what the model names.
 */
#ifndef REPLICATION_REPOSITORY_TESTS_STOREREADINGTEST_H
#define REPLICATION_REPOSITORY_TESTS_STOREREADINGTEST_H

#include "storefilestest.h"
#include "versionstest.h"

#include "replication/repository/activehandle.h"
#include "replication/repository/dirkey.h"

#include <QMap>

// A registry store with a small tree made through active handles, and a
// model of it: path -> (file id, type).
class StoreReadingTest : public StoreFilesTest {
protected:
    static constexpr std::uint32_t FILE_TYPE = 1;
    static constexpr std::uint32_t T0 = 5000;

    // An id of 0 marks a path the model does not hold, as a lookup of a missing path returns this
    // default.
    struct ObjectS {
        std::uint64_t mulId = 0;
        std::uint32_t muiType = 0;
    };

    void SetUp() override
    {
        StoreFilesTest::SetUp();
        mpoChannel = boost::make_shared<RecordingChannel>();
        Store::initialize(Quarn::XmlList(), mpoShared, mpoChannel);
    }

    void TearDown() override
    {
        // The store is let go while the base fixture is still set up.
        mpoStore.reset();
        StoreFilesTest::TearDown();
    }

    void makeStore(std::uint64_t id, bool caseSensitive = false)
    {
        mpoStore = Store::create(id, stream(), caseSensitive);
        ASSERT_TRUE(mpoStore);
        mpoStore->timeStamp(T0);
        // Ids of an earlier store must not serve as parents in the new one.
        mtModel.clear();
    }

    // Makes path (its parent must exist) as a file or directory; its id.
    std::uint64_t make(QString const& path, std::uint32_t type, QByteArray const& data = QByteArray())
    {
        QStringList const names = path.split(QLatin1Char('/'));
        QString const parentPath = names.mid(0, names.size() - 1).join(QLatin1Char('/'));
        // "alpha/beta/one.txt" looks up "alpha/beta" in the model, while "Top.txt" has an empty
        // parent path and goes under the root.
        std::uint64_t const parent = parentPath.isEmpty() ? mpoStore->rootId() : mtModel.value(parentPath).mulId;
        EXPECT_NE(parent, 0u) << path.toStdString();
        // The key carries the name folded by the store's case rule; the model keeps the path as
        // the test wrote it.
        DirKey key(parent, DirKey::fold(names.last(), mpoStore->caseSensitive()), type);
        NodeInfo const info(mpoStore->caseSensitivity(), NodeInfo::eNodeInfoNode);
        std::shared_ptr<ActiveHandle> handle = mpoStore->activeHandle(0, key, names, T0, info);
        EXPECT_TRUE(handle) << path.toStdString();
        if (!handle)
            return 0;
        // A file gets its Data stream even when there is nothing to write; a directory gets none.
        if (type != DirKey::DIRECTORY) {
            std::shared_ptr<ActiveStream> stream = handle->createStream(NodeInfo::DATA, Store::DoNotDedup, 1);
            EXPECT_TRUE(stream);
            if (stream && !data.isEmpty()) {
                EXPECT_TRUE(handle->write(*stream, T0, 0, data.constData(), static_cast<unsigned>(data.size()),
                                          false, 1));
            }
        }
        // The id is read from the key, which activeHandle has filled in by now.
        mtModel.insert(path, ObjectS{key.fileId(), type});
        return key.fileId();
    }

    // Removes a file's entry (and its model entry).
    void erase(QString const& path)
    {
        QStringList const names = path.split(QLatin1Char('/'));
        QString const parentPath = names.mid(0, names.size() - 1).join(QLatin1Char('/'));
        std::uint64_t const parent = parentPath.isEmpty() ? mpoStore->rootId() : mtModel.value(parentPath).mulId;
        // Type 0 will do for the lookup: findKey completes the key from the entry found, and
        // removeEntry takes that completed key.
        DirKey key(parent, DirKey::fold(names.last(), mpoStore->caseSensitive()), 0);
        ASSERT_TRUE(mpoStore->findKey(key)) << path.toStdString();
        ASSERT_TRUE(mpoStore->removeEntry(key)) << path.toStdString();
        mtModel.remove(path);
    }

    // The three-level tree most tests read.
    void makeTree()
    {
        // Parents come before their children, since make finds a parent's id through the model.
        make(QStringLiteral("alpha"), DirKey::DIRECTORY);
        make(QStringLiteral("alpha/beta"), DirKey::DIRECTORY);
        make(QStringLiteral("alpha/beta/one.txt"), FILE_TYPE, "one");
        make(QStringLiteral("alpha/Two.dat"), FILE_TYPE, "two");
        make(QStringLiteral("Top.txt"), FILE_TYPE, "top");
        make(QStringLiteral("empty"), DirKey::DIRECTORY);
    }

    // The names the model holds directly in a directory ("" is the root).
    QStringList modelNames(QString const& directory) const
    {
        QStringList names;
        for (auto it = mtModel.constBegin(); it != mtModel.constEnd(); ++it) {
            QString const& path = it.key();
            int const slash = path.lastIndexOf(QLatin1Char('/'));
            // For "alpha/beta/one.txt" the last slash is at 10, giving parent "alpha/beta" and
            // name "one.txt"; without a slash the parent is empty, which matches the root.
            QString const parent = slash < 0 ? QString() : path.left(slash);
            if (parent == directory)
                names << path.mid(slash + 1);
        }
        // The sort is case-sensitive, so the root of makeTree's tree gives "Top.txt", "alpha",
        // "empty".
        names.sort();
        return names;
    }

    boost::shared_ptr<RecordingChannel> mpoChannel;
    Store::Pointer mpoStore;
    QMap<QString, ObjectS> mtModel;
};

#endif
