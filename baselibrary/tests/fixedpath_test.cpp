#include "baselibrary/fixedpath.h"
#include "platform/registry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using Quarn::FixedPath;
using Quarn::Platform::Registry;

namespace {

QString const KEY = QStringLiteral("SOFTWARE\\Quarn Software");

char const* const VARIABLES[] = {"QUARN_HOME",
                                 "QUARN_TRACE",
                                 "QUARN_REPOSITORY",
                                 "QUARN_REPOSITORY_STORES",
                                 "QUARN_REPOSITORY_STREAMS",
                                 "QUARN_REPOSITORY_STREAM_DATA",
                                 "QUARN_CATALOG_STORE",
                                 "QUARN_REGISTRY"};

// Each test starts with no variable set, an empty registry file of its own and
// the paths not initialised.
class FixedPathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (char const* name : VARIABLES) {
            mSaved.append(qgetenv(name));
            qunsetenv(name);
        }
        mRegistryPath = mDir.filePath("registry.cfg");
        QFile empty(mRegistryPath);
        ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
        qputenv("QUARN_REGISTRY", QFile::encodeName(mRegistryPath));
        mHome = mDir.filePath("home");
        ASSERT_TRUE(QDir().mkpath(mHome));
        FixedPath::reset();
    }

    void TearDown() override
    {
        FixedPath::reset();
        for (int i = 0; i < mSaved.size(); ++i) {
            if (mSaved[i].isNull())
                qunsetenv(VARIABLES[i]);
            else
                qputenv(VARIABLES[i], mSaved[i]);
        }
    }

    void setRegistry(char const* name, QString const& value)
    {
        ASSERT_EQ(Registry(mRegistryPath).writeString(KEY, QString::fromLatin1(name), value), Registry::eRegistryOk);
    }

    QTemporaryDir mDir;
    QString mRegistryPath;
    QString mHome;
    QList<QByteArray> mSaved;
};

} // namespace

TEST_F(FixedPathTest, HomeFromTheEnvironmentAloneGivesTheHomeLayout)
{
    qputenv("QUARN_HOME", QFile::encodeName(mHome));
    ASSERT_TRUE(FixedPath::initialize());

    struct Case {
        QString const& path;
        char const* below;
    } const cases[] = {
        {FixedPath::home(), ""},
        {FixedPath::config(), "/db/config"},
        {FixedPath::runtime(), "/runtime"},
        {FixedPath::rulesBase(), "/db/rules"},
        {FixedPath::tmp(), "/runtime/tmp"},
        {FixedPath::trace(), "/runtime/trace"},
        {FixedPath::db(), "/db"},
        {FixedPath::dbMaster(), "/db/master"},
        {FixedPath::masterRulesBase(), "/db/master/rules"},
        {FixedPath::masterRulesActive(), "/db/master/rules/active"},
        {FixedPath::masterRulesLatest(), "/db/master/rules/latest"},
        {FixedPath::masterRulesDist(), "/db/master/rules/distribute"},
        {FixedPath::masterRulesNew(), "/runtime/tmp/rules/new"},
        {FixedPath::masterProfiles(), "/db/master/profiles"},
        {FixedPath::uiSaves(), "/db/saves/ui"},
        {FixedPath::logKeeperSaves(), "/db/saves/logkeeper"},
        {FixedPath::guiHome(), "/resources/gui"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(c.path, mHome + QString::fromLatin1(c.below)) << c.below;

    for (QString const* path : {&FixedPath::catalogStoreSaves(), &FixedPath::catalogStoreService(),
                                &FixedPath::catalogStoreSnap(), &FixedPath::catalogStoreCloudEvents(),
                                &FixedPath::repository(), &FixedPath::repositoryStores(),
                                &FixedPath::repositoryStreams(), &FixedPath::repositoryStreamData()})
        EXPECT_TRUE(path->isEmpty());

    EXPECT_EQ(FixedPath::rules(7), mHome + "/db/rules/7");
    EXPECT_EQ(FixedPath::masterRulesActive("n1"), mHome + "/db/master/rules/active/n1");
    EXPECT_EQ(FixedPath::masterRulesLatest("n1"), mHome + "/db/master/rules/latest/n1");
    EXPECT_EQ(FixedPath::masterRulesDist("n1"), mHome + "/db/master/rules/distribute/n1");
    EXPECT_EQ(FixedPath::masterProfile("n1"), mHome + "/db/master/profiles/n1.cfg");
}

TEST_F(FixedPathTest, RegistryWinsOverTheEnvironment)
{
    QString other = mDir.filePath("other");
    ASSERT_TRUE(QDir().mkpath(other));
    setRegistry("Home", mHome);
    setRegistry("Trace", "relative/trace/");
    setRegistry("Repository", "/r");
    setRegistry("CatalogStore", "/c");
    qputenv("QUARN_HOME", QFile::encodeName(other));
    qputenv("QUARN_TRACE", "/env/trace");
    qputenv("QUARN_REPOSITORY", "/env/r");
    qputenv("QUARN_REPOSITORY_STORES", "/env/stores");
    qputenv("QUARN_CATALOG_STORE", "/env/c");
    ASSERT_TRUE(FixedPath::initialize());

    EXPECT_EQ(FixedPath::home(), mHome);
    // Taken exactly as stored: relative, with its trailing separator.
    EXPECT_EQ(FixedPath::trace(), QStringLiteral("relative/trace/"));
    EXPECT_EQ(FixedPath::repository(), QStringLiteral("/r"));
    // Absent from the registry: the environment fills in.
    EXPECT_EQ(FixedPath::repositoryStores(), QStringLiteral("/env/stores"));
    EXPECT_EQ(FixedPath::repositoryStreams(), QStringLiteral("/r/streams"));
    EXPECT_EQ(FixedPath::repositoryStreamData(), QStringLiteral("/r/streams"));
    EXPECT_EQ(FixedPath::catalogStoreSaves(), QStringLiteral("/c"));
    EXPECT_EQ(FixedPath::catalogStoreService(), QStringLiteral("/c/svc"));
    EXPECT_EQ(FixedPath::catalogStoreSnap(), QStringLiteral("/c/snap"));
    EXPECT_EQ(FixedPath::catalogStoreCloudEvents(), QStringLiteral("/c/cloudevents"));
}

TEST_F(FixedPathTest, EmptyOrUnusableRegistryValuesFallBackToTheEnvironment)
{
    setRegistry("Home", mDir.filePath("does-not-exist"));
    setRegistry("Trace", "");
    // Longer than 2,048 bytes of UTF-16 with its terminating NUL: absent.
    setRegistry("Repository", QString(1024, QLatin1Char('r')));
    ASSERT_EQ(Registry(mRegistryPath).writeNumber(KEY, "CatalogStore", 5), Registry::eRegistryOk);
    qputenv("QUARN_HOME", QFile::encodeName(mHome));
    qputenv("QUARN_TRACE", "/env/trace");
    qputenv("QUARN_REPOSITORY", "/env/r");
    qputenv("QUARN_CATALOG_STORE", "/env/c");
    ASSERT_TRUE(FixedPath::initialize());
    EXPECT_EQ(FixedPath::home(), mHome);
    EXPECT_EQ(FixedPath::trace(), QStringLiteral("/env/trace"));
    EXPECT_EQ(FixedPath::repository(), QStringLiteral("/env/r"));
    EXPECT_EQ(FixedPath::catalogStoreSaves(), QStringLiteral("/env/c"));

    FixedPath::reset();
    setRegistry("Repository", QString(1023, QLatin1Char('r')));
    ASSERT_TRUE(FixedPath::initialize());
    EXPECT_EQ(FixedPath::repository(), QString(1023, QLatin1Char('r')));

    // An environment value longer than 1,023 characters counts as unset.
    FixedPath::reset();
    qputenv("QUARN_TRACE", QByteArray(1024, 't'));
    ASSERT_TRUE(FixedPath::initialize());
    EXPECT_EQ(FixedPath::trace(), mHome + "/runtime/trace");
}

TEST_F(FixedPathTest, NoHomeFailsUntilTheDirectoryExists)
{
    QString later = mDir.filePath("later");
    setRegistry("Home", later);
    EXPECT_FALSE(FixedPath::initialize());
    EXPECT_TRUE(FixedPath::home().isEmpty());
    EXPECT_TRUE(FixedPath::config().isEmpty());
    EXPECT_TRUE(FixedPath::rules(7).isEmpty());
    EXPECT_EQ(FixedPath::masterRulesDist("n"), QStringLiteral("/n"));
    EXPECT_EQ(FixedPath::masterProfile("n"), QStringLiteral("/n.cfg"));

    ASSERT_TRUE(QDir().mkpath(later));
    EXPECT_TRUE(FixedPath::initialize());
    EXPECT_EQ(FixedPath::home(), later);
}

TEST_F(FixedPathTest, QuotedEnvironmentValuesLoseTheirQuotes)
{
    struct Case {
        QByteArray value;
        QString expected;
    } const cases[] = {
        {'"' + QFile::encodeName(mHome) + '"', mHome},
        {'\'' + QFile::encodeName(mHome) + '\'', mHome},
        {QFile::encodeName(mHome), mHome},
        {QFile::encodeName(mHome) + '/', mHome},
        {'"' + QFile::encodeName(mHome) + '\'', QString()},
    };
    for (Case const& c : cases) {
        FixedPath::reset();
        qputenv("QUARN_HOME", c.value);
        EXPECT_EQ(FixedPath::initialize(), !c.expected.isEmpty()) << c.value.constData();
        EXPECT_EQ(FixedPath::home(), c.expected) << c.value.constData();
    }

    // Two characters are never unquoted; other variables are unquoted alike.
    FixedPath::reset();
    qputenv("QUARN_HOME", QFile::encodeName(mHome));
    qputenv("QUARN_TRACE", "\"\"");
    qputenv("QUARN_REPOSITORY", "'/r/x'");
    qputenv("QUARN_CATALOG_STORE", "\"/c\"");
    ASSERT_TRUE(FixedPath::initialize());
    EXPECT_EQ(FixedPath::trace(), QStringLiteral("\"\""));
    EXPECT_EQ(FixedPath::repository(), QStringLiteral("/r/x"));
    EXPECT_EQ(FixedPath::catalogStoreSaves(), QStringLiteral("/c"));
}

TEST_F(FixedPathTest, OneTrailingSeparatorGoesAndTheRootStays)
{
    setRegistry("Home", mHome + "/");
    ASSERT_TRUE(FixedPath::initialize());
    EXPECT_EQ(FixedPath::home(), mHome);
    EXPECT_EQ(FixedPath::config(), mHome + "/db/config");

    FixedPath::reset();
    setRegistry("Home", "/");
    ASSERT_TRUE(FixedPath::initialize());
    EXPECT_EQ(FixedPath::home(), QStringLiteral("/"));
}

TEST_F(FixedPathTest, RelativeHomeIsMadeAbsolute)
{
    QString saved = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(mDir.path()));
    qputenv("QUARN_HOME", "home");
    bool initialized = FixedPath::initialize();
    QDir::setCurrent(saved);
    ASSERT_TRUE(initialized);
    EXPECT_EQ(FixedPath::home(), mHome);
}

TEST_F(FixedPathTest, RepositoryNeedsTheCatalogStoreAndTheReverse)
{
    qputenv("QUARN_HOME", QFile::encodeName(mHome));
    qputenv("QUARN_REPOSITORY", "/r");
    ASSERT_TRUE(FixedPath::initialize());
    EXPECT_TRUE(FixedPath::repository().isEmpty());
    EXPECT_TRUE(FixedPath::repositoryStreams().isEmpty());

    FixedPath::reset();
    qunsetenv("QUARN_REPOSITORY");
    qputenv("QUARN_CATALOG_STORE", "/c");
    ASSERT_TRUE(FixedPath::initialize());
    EXPECT_TRUE(FixedPath::catalogStoreSaves().isEmpty());
    EXPECT_TRUE(FixedPath::catalogStoreSnap().isEmpty());
}

TEST_F(FixedPathTest, StreamDataDefaultsUnderTheRepositoryEvenWhenStreamsAreElsewhere)
{
    setRegistry("Home", mHome);
    setRegistry("Repository", "/r");
    setRegistry("RepositoryStreams", "/s");
    setRegistry("CatalogStore", "/c");
    ASSERT_TRUE(FixedPath::initialize());
    EXPECT_EQ(FixedPath::repositoryStores(), QStringLiteral("/r/stores"));
    EXPECT_EQ(FixedPath::repositoryStreams(), QStringLiteral("/s"));
    EXPECT_EQ(FixedPath::repositoryStreamData(), QStringLiteral("/r/streams"));

    FixedPath::reset();
    setRegistry("RepositoryStreamData", "/d");
    setRegistry("RepositoryStores", "/st");
    ASSERT_TRUE(FixedPath::initialize());
    EXPECT_EQ(FixedPath::repositoryStores(), QStringLiteral("/st"));
    EXPECT_EQ(FixedPath::repositoryStreamData(), QStringLiteral("/d"));
}

TEST_F(FixedPathTest, SecondInitializeReadsNothingAgain)
{
    qputenv("QUARN_HOME", QFile::encodeName(mHome));
    ASSERT_TRUE(FixedPath::initialize());
    QString other = mDir.filePath("other");
    ASSERT_TRUE(QDir().mkpath(other));
    setRegistry("Home", other);
    qputenv("QUARN_HOME", QFile::encodeName(other));
    EXPECT_TRUE(FixedPath::initialize());
    EXPECT_EQ(FixedPath::home(), mHome);
}

TEST_F(FixedPathTest, UnreadableRegistryCountsAsNoKey)
{
    QFile broken(mRegistryPath);
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not a list");
    broken.close();
    qputenv("QUARN_HOME", QFile::encodeName(mHome));
    qputenv("QUARN_TRACE", "/env/trace");
    ASSERT_TRUE(FixedPath::initialize());
    EXPECT_EQ(FixedPath::home(), mHome);
    EXPECT_EQ(FixedPath::trace(), QStringLiteral("/env/trace"));
}

TEST_F(FixedPathTest, PrepareMakesThePrivateDirectories)
{
    QString problem;
    // Nothing to do before the paths are known.
    EXPECT_TRUE(FixedPath::prepareDirectories(problem));
    EXPECT_TRUE(problem.isEmpty());

    qputenv("QUARN_HOME", QFile::encodeName(mHome));
    ASSERT_TRUE(FixedPath::initialize());
    EXPECT_TRUE(FixedPath::prepareDirectories(problem)) << problem.toStdString();
    for (QString const& directory : {FixedPath::runtime(), FixedPath::trace(), FixedPath::config()}) {
        QFileInfo const info(directory);
        EXPECT_TRUE(info.isDir()) << directory.toStdString();
        EXPECT_EQ(info.permissions() & (QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther |
                                        QFileDevice::ExeOther),
                  QFileDevice::Permissions())
            << directory.toStdString();
    }
}

TEST_F(FixedPathTest, PrepareRefusesADirectoryOpenToOthers)
{
    qputenv("QUARN_HOME", QFile::encodeName(mHome));
    qputenv("QUARN_TRACE", QFile::encodeName(mDir.filePath("trace")));
    ASSERT_TRUE(FixedPath::initialize());
    QString problem;
    ASSERT_TRUE(FixedPath::prepareDirectories(problem));

    // Each directory in turn may be written by the group.
    for (QString const& directory : {FixedPath::runtime(), FixedPath::trace(), FixedPath::config()}) {
        QFile::Permissions const saved = QFile::permissions(directory);
        ASSERT_TRUE(QFile::setPermissions(directory, saved | QFileDevice::WriteGroup));
        EXPECT_FALSE(FixedPath::prepareDirectories(problem)) << directory.toStdString();
        EXPECT_TRUE(problem.startsWith(QStringLiteral("Refusing the "))) << problem.toStdString();
        EXPECT_TRUE(problem.contains(directory + QStringLiteral(" may be written by other users (mode 0770)")))
            << problem.toStdString();
        ASSERT_TRUE(QFile::setPermissions(directory, saved));
    }
    EXPECT_TRUE(FixedPath::prepareDirectories(problem));

    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a directory to another user needs root";
    ASSERT_EQ(::chown(QFile::encodeName(FixedPath::trace()).constData(), 65534, static_cast<gid_t>(-1)), 0);
    EXPECT_FALSE(FixedPath::prepareDirectories(problem));
    EXPECT_EQ(problem, QStringLiteral("Refusing the trace directory %1: %1 belongs to user 65534").arg(FixedPath::trace()));
}
