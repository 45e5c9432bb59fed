// Who the hub says sent a message: hub programs run as root, with probe
// contexts attached as root and as user 65534, on one hub and across a link
// between two hubs. Each probe answers with the identity it read off the
// other's request, and may write a request with a stamp of its own choosing
// straight onto its link.

#include "test/support/hubnode.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray const SUITE_KEY = QByteArray(64, 'a');
int const WAIT_MS = 30000;
QString const ROOT = QStringLiteral("S-1-22-1-0");
QString const NOBODY = QStringLiteral("S-1-22-1-65534");

class HubSenderIdentityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the hub must run as root and a probe must become another user";
        ASSERT_TRUE(mDir.isValid());
    }

    HubNode& node(QString const& machine)
    {
        mtNodes.emplace_back(new HubNode(machine, mDir.filePath(machine), SUITE_KEY));
        HubNode& added = *mtNodes.back();
        EXPECT_TRUE(added.start(QStringLiteral(QUARN_HUB_PROGRAM), QStringLiteral(QUARN_HUB_AGENT)))
            << machine.toStdString() << ": " << added.failure().toStdString();
        return added;
    }

    // Lets every local user read the hub's secret, as a member of the group
    // that may attach could: only then can user 65534 attach at all.
    void openSecret(HubNode& hub)
    {
        QString const runtime = hub.home() + QStringLiteral("/runtime");
        for (QString path = runtime; path.startsWith(mDir.path()); path = QFileInfo(path).path())
            ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0755), 0) << path.toStdString();
        QString const secret = runtime + QStringLiteral("/hubsecret");
        ASSERT_EQ(::chmod(QFile::encodeName(secret).constData(), 0644), 0) << secret.toStdString();
    }

    // A probe called name on the hub, as root or as the given user.
    HubLineProgram& probe(HubNode& hub, QString const& name, QString const& uid = QString())
    {
        mtProbes.emplace_back(new HubLineProgram());
        HubLineProgram& program = *mtProbes.back();
        QStringList arguments{QString::number(hub.routerPort()), name};
        if (!uid.isEmpty())
            arguments << uid;
        EXPECT_TRUE(hub.attach(program, QStringLiteral(QUARN_HUB_IDENTITY_PROBE), arguments));
        EXPECT_GE(
            program.waitFor(QStringLiteral("attached %1").arg(uid.isEmpty() ? QStringLiteral("0") : uid), WAIT_MS), 0)
            << program.lines().join(QLatin1Char('|')).toStdString();
        return program;
    }

    // What the probe hears back after the command.
    static QString seen(HubLineProgram& probe, QString const& command)
    {
        int const from = static_cast<int>(probe.lines().size());
        probe.command(command);
        int const at =
            probe.waitFor([](QString const& line) { return line.startsWith(QStringLiteral("seen ")); }, WAIT_MS, from);
        return at < 0 ? QStringLiteral("(nothing)") : probe.lines()[at].mid(5);
    }

    void TearDown() override
    {
        for (auto& program : mtProbes) {
            program->command(QStringLiteral("quit"));
            EXPECT_TRUE(program->finish(WAIT_MS));
        }
        for (auto& hub : mtNodes)
            EXPECT_TRUE(hub->stop());
    }

    QTemporaryDir mDir;
    std::vector<std::unique_ptr<HubNode>> mtNodes;
    std::vector<std::unique_ptr<HubLineProgram>> mtProbes;
};

struct CaseS {
    char const* what;
    HubLineProgram* from;
    QString command;
    QString expected;
};

} // namespace

TEST_F(HubSenderIdentityTest, EachMessageNamesTheUserOfItsSenderWhateverTheSenderWrote)
{
    HubNode& hub = node(QStringLiteral("alpha@0001"));
    openSecret(hub);
    HubLineProgram& root = probe(hub, QStringLiteral("Root"));
    HubLineProgram& nobody = probe(hub, QStringLiteral("Nobody"), QStringLiteral("65534"));
    CaseS const cases[] = {
        {"an ordinary user", &nobody, QStringLiteral("ask alpha@0001 Root"), NOBODY},
        {"root", &root, QStringLiteral("ask alpha@0001 Nobody"), ROOT},
        {"an ordinary user claiming root", &nobody, QStringLiteral("forge alpha@0001 Root ") + ROOT, NOBODY},
        {"an ordinary user claiming the system", &nobody, QStringLiteral("forge alpha@0001 Root S-1-5-18"), NOBODY},
        {"root claiming another user", &root, QStringLiteral("forge alpha@0001 Nobody ") + NOBODY, ROOT},
    };
    for (CaseS const& c : cases)
        EXPECT_EQ(seen(*c.from, c.command).toStdString(), c.expected.toStdString()) << c.what;
}

TEST_F(HubSenderIdentityTest, TheStampCrossesALinkAndTheFarSideCannotForgeIt)
{
    HubNode& alpha = node(QStringLiteral("alpha@0001"));
    HubNode& beta = node(QStringLiteral("beta@0002"));
    for (auto [from, to] : {std::pair{&alpha, &beta}, std::pair{&beta, &alpha}}) {
        from->command(QStringLiteral("add %1 %2 1").arg(to->machine(), to->address()));
        ASSERT_GE(from->waitFor(QStringLiteral("added %1 1").arg(to->machine()), WAIT_MS), 0);
    }
    for (HubNode* hub : {&alpha, &beta}) {
        hub->command(QStringLiteral("start"));
        ASSERT_GE(hub->waitFor(QStringLiteral("started"), WAIT_MS), 0);
        ASSERT_TRUE(hub->waitForLinkListener());
    }
    alpha.command(QStringLiteral("echo beta@0002 1"));
    ASSERT_GE(alpha.waitFor(QStringLiteral("reply beta@0002 1"), WAIT_MS), 0);

    openSecret(beta);
    HubLineProgram& root = probe(alpha, QStringLiteral("Root"));
    HubLineProgram& nobody = probe(beta, QStringLiteral("Nobody"), QStringLiteral("65534"));
    CaseS const cases[] = {
        {"an ordinary user of the far machine", &nobody, QStringLiteral("ask alpha@0001 Root"), NOBODY},
        {"root of the far machine", &root, QStringLiteral("ask beta@0002 Nobody"), ROOT},
        {"an ordinary user of the far machine claiming root", &nobody, QStringLiteral("forge alpha@0001 Root ") + ROOT,
         NOBODY},
        {"an ordinary user of the far machine claiming no one", &nobody, QStringLiteral("forge alpha@0001 Root -"),
         NOBODY},
    };
    for (CaseS const& c : cases)
        EXPECT_EQ(seen(*c.from, c.command).toStdString(), c.expected.toStdString()) << c.what;
}
