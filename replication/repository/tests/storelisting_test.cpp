// The store-listing tool against a store built here: every file of the live
// tree and of a snapshot gives one line per node and path, sorted, with the
// object id of its node, the instances that hold it, its times and its
// version count; names with spaces, other scripts, a letter case of their
// own, a tab and bytes that are not UTF-8 come out as they were stored.

#include "storepathstest.h"

#include "replication/repository/event.h"

#include "platform/filenames.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace {

// Base of the source's modified times. The first test gives its files T + 1 to T + 6 and its later
// changes T + 100 and T + 101, so a time printed for the wrong version shows.
constexpr std::uint32_t T = 1600000000;

// Adds to the store fixture a way to run the listing tool as its own process and to predict its
// lines. A test must let go of its store and call closeAll() before listStore(), because the tool
// opens the same stream store from another process.
class StoreListing : public StorePathsTest {
protected:
    // Runs the listing tool; its exit code, with what it wrote to each stream.
    int listStore(QStringList const& arguments, QString& output, QString& errors)
    {
        QProcess process;
        process.start(QStringLiteral(QUARN_STORELISTING), arguments);
        EXPECT_TRUE(process.waitForFinished(120000));
        // The paths on standard output are raw name bytes, not necessarily UTF-8, so they are
        // turned back with the conversion that made the stored names. Decoding them as UTF-8 would
        // lose the odd bytes and the comparison with them.
        output = Quarn::Platform::fileNameFromBytes(process.readAllStandardOutput());
        errors = QString::fromUtf8(process.readAllStandardError());
        // A crash gives -1, which no caller can mistake for the tool's own codes 0, 1 and 2.
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    QStringList storeArguments(std::uint64_t storeId) const
    {
        // The tool parses the id in base 16, so it is written without a prefix: 0x5d goes out as
        // "5d".
        return {QStringLiteral("--streams"), msStreams, QStringLiteral("--data"), msData,
                QString::number(storeId, 16)};
    }

    void setTime(Store& store, QString const& name, std::uint32_t modified)
    {
        Store::SinkHandlePointer handle = store.openSinkHandle(0, path(name), NodeInfo::DATA, versioning(),
                                                               Store::Dedup);
        // A fatal assertion leaves only this helper, not the test that called it. That is why
        // callers look at HasFatalFailure() afterwards.
        ASSERT_TRUE(handle) << name.toStdString();
        ASSERT_TRUE(store.attributes(handle.get(), false, 0, false, 0, true, modified));
    }

    // The line the tool should write for that node at that path.
    static QString line(std::uint64_t storeId, FileNode& node, QString const& instances, QString const& shownPath)
    {
        std::uint32_t times[5] = {};
        node.times(times);
        // Slots 4 and 3 hold the source's modified and created times, 2 and 1 those in the
        // repository; slot 0 is not printed. The path is filled in last, so a percent sign in it
        // could not be taken for a later placeholder.
        return QStringLiteral("%1\t%2\t%3\t%4\t%5\t%6\t%7\t%8\t%9")
            .arg(QString::fromLatin1(Event::objectId(node.nodeNumber(), storeId, FileHandle::eRaw, 0, 1).toBase64()))
            .arg(node.nodeNumber(), 0, 16)
            .arg(instances)
            .arg(times[4])
            .arg(times[3])
            .arg(times[2])
            .arg(times[1])
            .arg(node.versionCount())
            .arg(shownPath);
    }
};

TEST_F(StoreListing, ListsEachNodeAtEachPathOfTheLiveTreeAndTheSnapshotsInAStableOrder)
{
    std::uint64_t const storeId = 0x5d;
    Store::Pointer store = makeStore(true, storeId);
    ASSERT_TRUE(store);
    QString const nested = QStringLiteral("docs/deep nested");
    QString const unicode = QStringLiteral("docs/deep nested/Ünïcode café ÆØÅ.txt");
    QString const upper = QStringLiteral("docs/Report.txt");
    QString const lower = QStringLiteral("docs/report.txt");
    QString const top = QStringLiteral("top.txt");
    QString const tab = QStringLiteral("a\tb");
    // Neither \xe9 before a space nor \xff is valid UTF-8, so this name survives only if it is
    // carried as bytes from end to end.
    QString const bytes = Quarn::Platform::fileNameFromBytes("z caf\xe9 \xff.txt");
    ASSERT_TRUE(create(*store, QStringLiteral("docs"), DirKey::DIRECTORY));
    ASSERT_TRUE(create(*store, nested, DirKey::DIRECTORY));
    std::uint32_t time = T;
    for (QString const& name : {unicode, upper, lower, top, tab, bytes}) {
        ASSERT_TRUE(create(*store, name));
        ASSERT_TRUE(write(*store, name, name.toUtf8()));
        // The time rises before it is used, so the first name gets T + 1 and "top.txt", the
        // fourth, gets T + 4, which is checked further down.
        setTime(*store, name, ++time);
        if (HasFatalFailure())
            return;
    }
    ASSERT_TRUE(store->snapshot(0, true, 1, 1, 1, {}, QString()));
    // The number is read after the snapshot is taken, and serves below as the instance under which
    // that snapshot is looked up and listed.
    std::uint32_t const snapshot = store->currentInstance();
    ASSERT_TRUE(write(*store, top, QByteArrayLiteral("the second version of the top")));
    setTime(*store, top, T + 100);
    ASSERT_TRUE(create(*store, QStringLiteral("docs/later.txt")));
    setTime(*store, QStringLiteral("docs/later.txt"), T + 101);
    if (HasFatalFailure())
        return;

    auto nodeAt = [&](QString const& name, std::uint32_t instance) {
        std::uint64_t const fileId = store->pathFileId(path(name), instance);
        EXPECT_NE(fileId, 0u) << name.toStdString() << " in " << instance;
        return store->readerNode(fileId, instance);
    };
    std::shared_ptr<FileNode> topBefore = nodeAt(top, snapshot);
    std::shared_ptr<FileNode> topAfter = nodeAt(top, 0);
    ASSERT_TRUE(topBefore && topAfter);
    ASSERT_NE(topBefore->nodeNumber(), topAfter->nodeNumber()) << "the write after the snapshot made a new node";
    QString const both = QStringLiteral("0,%1").arg(snapshot);
    // The order is that of the escaped paths by character code: "a", then "docs/", "top" and "z".
    // Within "docs/" the capital R comes before d, l and r, so Report.txt precedes the nested
    // folder. A file unchanged since the snapshot has one node and so one line, naming both
    // instances.
    QStringList expected{line(storeId, *nodeAt(tab, 0), both, QStringLiteral("a\\tb")),
                         line(storeId, *nodeAt(upper, 0), both, upper),
                         line(storeId, *nodeAt(unicode, 0), both, unicode),
                         line(storeId, *nodeAt(QStringLiteral("docs/later.txt"), 0), QStringLiteral("0"),
                              QStringLiteral("docs/later.txt")),
                         line(storeId, *nodeAt(lower, 0), both, lower)};
    QString const snapshotTop = line(storeId, *topBefore, QString::number(snapshot), top);
    QString const liveTop = line(storeId, *topAfter, QStringLiteral("0"), top);
    // Two nodes share this path and the tool sorts them by node number. Which number is lower is
    // the store's choice, so the test follows it rather than assuming that the newer node is
    // higher.
    expected << (topBefore->nodeNumber() < topAfter->nodeNumber() ? QStringList{snapshotTop, liveTop}
                                                                   : QStringList{liveTop, snapshotTop});
    expected << line(storeId, *nodeAt(bytes, 0), both, bytes);
    std::uint32_t times[5] = {};
    topBefore->times(times);
    EXPECT_EQ(times[4], T + 4);
    topAfter->times(times);
    EXPECT_EQ(times[4], T + 100);
    // The node pointers go before the store they came from, and all of it before closeAll(), so
    // that nothing here still holds the store when the tool opens it. The expected lines were
    // built earlier for the same reason.
    topBefore.reset();
    topAfter.reset();
    store.reset();
    closeAll();

    QString output;
    QString errors;
    ASSERT_EQ(listStore(storeArguments(storeId), output, errors), 0) << errors.toStdString();
    EXPECT_EQ(output, expected.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    QString again;
    ASSERT_EQ(listStore(storeArguments(storeId), again, errors), 0) << errors.toStdString();
    EXPECT_EQ(again, output) << "a second listing is the same";
}

// A live directory whose scan is longer than one page of the scan list is
// listed whole.
TEST_F(StoreListing, ADirectoryOfThousandsOfNamesIsListedWhole)
{
    std::uint64_t const storeId = 0x5e;
    Store::Pointer store = makeStore(true, storeId);
    ASSERT_TRUE(store);
    ASSERT_TRUE(create(*store, QStringLiteral("bulk"), DirKey::DIRECTORY));
    // A scan record takes 18 bytes plus two per character of the name, as the tool reads it. Names
    // of 9 to 11 characters make 36 to 40 bytes each, 39780 in all, against the 32768 the tool
    // passes to its scan list.
    int const names = 1000;
    for (int i = 0; i < names; ++i)
        ASSERT_TRUE(create(*store, QStringLiteral("bulk/copy%1.txt").arg(i)));
    store.reset();
    closeAll();
    QString output;
    QString errors;
    ASSERT_EQ(listStore(storeArguments(storeId), output, errors), 0) << errors.toStdString();
    QStringList const lines = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The directory "bulk" has no line of its own, so the number of lines equals the number of
    // files.
    EXPECT_EQ(lines.size(), names);
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("\tbulk/copy\\d+\\.txt$"))).size(), names);
}

TEST_F(StoreListing, UsageAndRefusals)
{
    QString output;
    QString errors;
    EXPECT_EQ(listStore({QStringLiteral("--help")}, output, errors), 0);
    EXPECT_TRUE(output.startsWith(QStringLiteral("Usage: storelisting")));
    // In turn: no store id, an unknown option, an id that is not hexadecimal, two ids, and an
    // option without its value. Each must end with code 2, before any store is looked for.
    for (QStringList const& arguments : {QStringList{}, QStringList{QStringLiteral("--bogus")},
                                         QStringList{QStringLiteral("zz")},
                                         QStringList{QStringLiteral("51"), QStringLiteral("52")},
                                         QStringList{QStringLiteral("--streams")}}) {
        EXPECT_EQ(listStore(arguments, output, errors), 2) << arguments.join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(errors.startsWith(QStringLiteral("Invalid argument"))) << errors.toStdString();
    }
    Store::Pointer store = makeStore(true, 0x5c);
    ASSERT_TRUE(store);
    store.reset();
    closeAll();
    EXPECT_EQ(listStore(storeArguments(0x5c), output, errors), 0) << errors.toStdString();
    EXPECT_EQ(output, QString()) << "an empty store lists nothing";
    // The stream store opens here but holds no store with this id, which is a failure of the
    // listing (1) and not of the arguments (2).
    EXPECT_EQ(listStore(storeArguments(0x77), output, errors), 1);
    EXPECT_TRUE(errors.contains(QStringLiteral("no store 77"))) << errors.toStdString();
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    EXPECT_EQ(listStore({QStringLiteral("--streams"), elsewhere.path(), QStringLiteral("--data"),
                         elsewhere.filePath(QStringLiteral("data")), QStringLiteral("5c")},
                        output, errors),
              1);
    EXPECT_TRUE(errors.contains(QStringLiteral("no stream store"))) << errors.toStdString();
    // The tool looks for the node stream before it builds its Streams object, so pointing it at a
    // wrong folder must not leave a new stream store behind.
    EXPECT_FALSE(QFile::exists(QDir(elsewhere.path()).filePath(Streams::NODES)));
}

} // namespace
