#include "replication/common/datasink.h"
#include "replication/common/resynctree.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class NullSink : public DataSink {
public:
    explicit NullSink(QString const& name) : DataSink(name, QStringLiteral("Repository"), ReplayStreamPtr(),
                                                        LogListPtr(), ResyncTreePtr())
    {
    }
    bool load() override { return true; }
    bool processLog(LogEntry&) override { return true; }
    void sendAck(std::uint64_t) override {}
    void sendNak(std::uint64_t) override {}
    void closeAllFiles() override {}
    bool startResyncAcceptor(Quarn::MsgAddress&, Quarn::XmlList const&) override { return false; }
    bool targetIsEmpty() override { return true; }
    bool keepDestinationFiles() override { return false; }
    bool syncToLatest() override { return false; }

    bool addPath(QString const& path) { return addResyncPath(path, false); }
    QStringList partialPaths() const { return mpoPartialPaths->paths(); }
};

} // namespace

TEST(DataSinkTest, ANameThatIsNotOnePlainComponentIsRefused)
{
    struct Case {
        char const* name;
        bool valid;
    };
    Case const cases[] = {{"repository-hosta-0000000021", true}, {"mirror-b-1", true}, {"", false},   {".", false},
                          {"..", false},  {"../escape", false},  {"a/b", false}, {"a\\b", false}, {"/abs", false}};
    for (Case const& c : cases)
        EXPECT_EQ(DataSink::validName(QString::fromUtf8(c.name)), c.valid) << c.name;
    // Such a sink is not valid and touches no file.
    NullSink sink(QStringLiteral("../escape"));
    EXPECT_FALSE(sink.isValid());
    EXPECT_FALSE(sink.isRetiring());
    EXPECT_FALSE(sink.stateFile().valid());
}

TEST(ResyncTreeTest, PathsShareTheirPrefixAndFollowTheCaseRule)
{
    ResyncTree posix(QStringLiteral("/"), QLatin1Char('/'), Qt::CaseSensitive);
    EXPECT_FALSE(posix.hasEntries());
    EXPECT_FALSE(posix.addPath(QString()));
    EXPECT_FALSE(posix.addPath(QStringLiteral("///")));
    EXPECT_TRUE(posix.addPath(QStringLiteral("/data/a/x")));
    EXPECT_FALSE(posix.addPath(QStringLiteral("data//a/y")));
    EXPECT_FALSE(posix.addPath(QStringLiteral("/Data/a")));
    EXPECT_EQ(posix.paths(),
              (QStringList{QStringLiteral("/data/a/x"), QStringLiteral("/data/a/y"), QStringLiteral("/Data/a")}));
    posix.clear();
    EXPECT_FALSE(posix.hasEntries());

    ResyncTree windows(QString(), QLatin1Char('\\'), Qt::CaseInsensitive);
    EXPECT_TRUE(windows.addPath(QStringLiteral("C:\\Docs\\a.txt")));
    EXPECT_FALSE(windows.addPath(QStringLiteral("c:\\DOCS\\b.txt")));
    EXPECT_EQ(windows.paths(), (QStringList{QStringLiteral("C:\\Docs\\a.txt"), QStringLiteral("C:\\Docs\\b.txt")}));
}

// The sink's partial list folds a path that a shorter one covers, whichever
// comes first, so each covered directory is asked for once.
TEST(ResyncTreeTest, CoveredPathsAreListedOnce)
{
    ResyncTree tree(QStringLiteral("/"), QLatin1Char('/'), Qt::CaseSensitive);
    tree.addPath(QStringLiteral("/data/a"));
    tree.addPath(QStringLiteral("/data/a/b"));
    tree.addPath(QStringLiteral("/data/a/b/c"));
    EXPECT_EQ(tree.paths(), QStringList{QStringLiteral("/data/a")});

    ResyncTree reversed(QStringLiteral("/"), QLatin1Char('/'), Qt::CaseSensitive);
    reversed.addPath(QStringLiteral("/data/a/b"));
    reversed.addPath(QStringLiteral("/data/a/c"));
    reversed.addPath(QStringLiteral("/data/a"));
    reversed.addPath(QStringLiteral("/data/z"));
    EXPECT_EQ(reversed.paths(), (QStringList{QStringLiteral("/data/a"), QStringLiteral("/data/z")}));
}

// The sink's own tree is rooted at "/" and folds a path that a covered one
// holds, whichever comes first.
TEST(DataSinkTest, APathUnderACoveredOneIsListedOnce)
{
    NullSink sink(QStringLiteral("../escape"));
    EXPECT_FALSE(sink.hasPartialPaths());
    EXPECT_TRUE(sink.addPath(QStringLiteral("/data/a/b")));
    EXPECT_FALSE(sink.addPath(QStringLiteral("/data/a")));
    EXPECT_FALSE(sink.addPath(QStringLiteral("/data/a/c")));
    EXPECT_FALSE(sink.addPath(QStringLiteral("/data/z")));
    EXPECT_EQ(sink.partialPaths(), (QStringList{QStringLiteral("/data/a"), QStringLiteral("/data/z")}));
    EXPECT_TRUE(sink.hasPartialPaths());
}
