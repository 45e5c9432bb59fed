// The checker program over a store's directories: a sound tree, a damaged
// page, a key that names no entry and an entry without its key.

#include "storereadingtest.h"

#include "replication/repository/directorypages.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QtEndian>

namespace {

class DirectoryCheckTest : public StoreReadingTest {
protected:
    // Closes everything and runs the checker over the stores.
    int check(QString& output)
    {
        mpoStore.reset();
        closeAll();
        QProcess program;
        program.start(QStringLiteral(QUARN_REPOSITORYCHECK),
                      {QStringLiteral("--streams"), msStreams, QStringLiteral("--data"), msData,
                       QStringLiteral("--stores"), Quarn::FixedPath::repositoryStores()});
        if (!program.waitForFinished(120000))
            return -1;
        output = QString::fromLocal8Bit(program.readAllStandardOutput());
        return program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    }

    DirKey keyOf(QString const& path)
    {
        QStringList const names = path.split(QLatin1Char('/'));
        QString const parent = names.mid(0, names.size() - 1).join(QLatin1Char('/'));
        DirKey key(parent.isEmpty() ? mpoStore->rootId() : mtModel.value(parent).mulId,
                   DirKey::fold(names.last(), mpoStore->caseSensitive()), 0);
        EXPECT_TRUE(mpoStore->findKey(key)) << path.toStdString();
        return key;
    }
};

TEST_F(DirectoryCheckTest, ASoundTreePasses)
{
    makeStore(0x91);
    makeTree();
    erase(QStringLiteral("alpha/Two.dat"));
    QString output;
    EXPECT_EQ(check(output), 0) << output.toStdString();
    // The root, alpha, alpha/beta and empty; five entries and their keys.
    EXPECT_TRUE(output.contains(
        QStringLiteral("Checked the directories of 1 stores: 4 directories, 5 entries, 5 keys; 0 problems")))
        << output.toStdString();
}

TEST_F(DirectoryCheckTest, ADamagedPageIsAProblem)
{
    makeStore(0x92);
    makeTree();
    std::shared_ptr<ActiveHandle> handle =
        mpoStore->activeHandle(mtModel.value(QStringLiteral("alpha")).mulId, Store::MustExist);
    ASSERT_TRUE(handle);
    std::shared_ptr<ActiveStream> stream = handle->openStream(NodeInfo::DATA, Store::DoNotDedup, 1);
    ASSERT_TRUE(stream);
    QByteArray page(DirectoryPages::PAGE_SIZE, '\0');
    unsigned got = DirectoryPages::PAGE_SIZE;
    ASSERT_TRUE(handle->read(*stream, 0, page.data(), got));
    unsigned const second = qFromLittleEndian<quint32>(page.constData());
    qToLittleEndian<quint32>(6, page.data() + second);
    ASSERT_TRUE(handle->write(*stream, T0, 0, page.constData(), DirectoryPages::PAGE_SIZE, false, 1));
    stream.reset();
    handle.reset();
    QString output;
    EXPECT_EQ(check(output), 1) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("Problem: Store 0000000000000092: directory 0x%1 page 0: invalid "
                                               "entry at offset %2")
                                    .arg(QString::number(mtModel.value(QStringLiteral("alpha")).mulId, 16))
                                    .arg(second)))
        << output.toStdString();
    // The entries the damaged page hides leave their keys without entries.
    EXPECT_TRUE(output.contains(QStringLiteral("names no entry"))) << output.toStdString();
}

TEST_F(DirectoryCheckTest, AKeyWithoutEntryAndAnEntryWithoutKeyAreProblems)
{
    makeStore(0x93);
    makeTree();
    // A key whose entry is not there.
    DirKey ghost(mtModel.value(QStringLiteral("alpha")).mulId, QStringLiteral("ghost"), 1);
    ghost.setFileId(0x12345);
    ghost.setPosition(8192);
    ASSERT_TRUE(mpoStore->directoryIndex()->insert(ghost));
    // An entry whose key is gone.
    DirKey top = keyOf(QStringLiteral("Top.txt"));
    ASSERT_TRUE(mpoStore->directoryIndex()->remove(top));
    QString output;
    EXPECT_EQ(check(output), 1) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("key \"ghost\" of directory 0x%1 (file id 0x12345) names no entry")
                                    .arg(QString::number(mtModel.value(QStringLiteral("alpha")).mulId, 16))))
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("entry \"Top.txt\" of directory 0x81 at")) &&
                output.contains(QStringLiteral("has no key")))
        << output.toStdString();
}

TEST_F(DirectoryCheckTest, AKeyThatDisagreesAndWrongCountsAreProblems)
{
    makeStore(0x94);
    makeTree();
    DirKey top = keyOf(QStringLiteral("Top.txt"));
    top.setLinkId(5);
    ASSERT_TRUE(mpoStore->directoryIndex()->update(top));
    mpoStore->addObjectCount(false, DirKey::DIRECTORY);
    QString output;
    EXPECT_EQ(check(output), 1) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("disagrees with its key"))) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("the control block counts 4 directories and 3 files, the tree holds 3 "
                                               "and 3")))
        << output.toStdString();
}

TEST_F(DirectoryCheckTest, AStoreLeftInUseIsAProblem)
{
    makeStore(0x95);
    makeTree();
    QString output;
    ASSERT_EQ(check(output), 0) << output.toStdString();
    // What a killed repository leaves: the in-use mark of the control block.
    QByteArray block = controlBytes(0x95);
    Store::ControlS control;
    ASSERT_EQ(control.decode(block.constData()), Store::ControlS::eCurrent);
    control.mbInUse = true;
    control.encode(block.data());
    ASSERT_TRUE(writeControlBytes(0x95, block));
    EXPECT_EQ(check(output), 1) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("the store was not stopped cleanly"))) << output.toStdString();
}

} // namespace
