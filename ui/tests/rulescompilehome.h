// A master's home of a test's own in which the real rules compiler runs
// alone: the saved work it reads, the master's copies of the node profiles,
// an empty registry, and a hub port that no one listens on. Files the
// console wrote elsewhere are copied in by their own names.

#ifndef QUARN_UI_TESTS_RULESCOMPILEHOME_H
#define QUARN_UI_TESTS_RULESCOMPILEHOME_H

#include "rulesbuilder/tests/rulesbuildertest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTcpSocket>
#include <QTemporaryDir>

class RulesCompileHome {
public:
    RulesCompileHome()
    {
        EXPECT_TRUE(moDir.isValid());
        EXPECT_TRUE(QDir().mkpath(saves()));
        EXPECT_TRUE(QDir().mkpath(RulesBuilderTest::profilesOf(home())));
        EXPECT_TRUE(RulesBuilderTest::writeText(registry(), QByteArray()));
    }

    QString home() const { return moDir.filePath(QStringLiteral("home")); }
    QString registry() const { return moDir.filePath(QStringLiteral("registry.cfg")); }
    QString saves() const { return RulesBuilderTest::savesOf(home()); }
    // The rules a compile made for a node.
    QString rules(QString const& node) const { return home() + QStringLiteral("/runtime/tmp/rules/new/") + node; }

    bool copyIn(QString const& path) const
    {
        return QFile::copy(path, saves() + QLatin1Char('/') + QFileInfo(path).fileName());
    }

    // An admitted machine of the system, as the master keeps its profile.
    bool addMachine(QString const& name) const
    {
        return RulesBuilderTest::writeText(
            RulesBuilderTest::profilesOf(home()) + QLatin1Char('/') + name + QStringLiteral(".cfg"),
            RulesBuilderTest::nodeProfile(name, 3, true, {QStringLiteral("Filter")}).toBinary());
    }

    // The fixture master's whole saved work: policies, groups, a data flow
    // that reads the foreign node "nas" (through its proxy "fin") and the
    // master's copies of the profiles.
    void fillFromFixture() const { RulesBuilderTest::copyHome(home()); }

    // A fixture policy ("lockdown", which only blocks; "dated", which a batch
    // flow can carry) assigned to one entry of the given type
    // ("ResourceGroup", "ResourceNode", "ForeignSource"), and an empty data
    // flow.
    bool assign(QString const& policy, QString const& type, QString const& name) const
    {
        for (char const* suffix : {".plc", ".cls", ".opr"}) {
            QString const file = policy + QLatin1String(suffix);
            QString text = RulesBuilderTest::readText(RulesBuilderTest::FIXTURES + QLatin1Char('/') + file);
            text.replace(RulesBuilderTest::SAVES_MARK, saves());
            if (text.isEmpty() ||
                !RulesBuilderTest::writeText(saves() + QLatin1Char('/') + file, text.toUtf8()))
                return false;
        }
        QString const assignments = QStringLiteral("<PolicyAssignments><Node type=\"%1\" name=\"%2\"><Id value=\"1\"/>"
                                                   "<Policy><Details filename=\"%3/%4.plc\"/></Policy>"
                                                   "</Node></PolicyAssignments>")
                                        .arg(type, name.toHtmlEscaped(), saves(), policy);
        return RulesBuilderTest::writeText(saves() + QStringLiteral("/policy-assignments.pla"), assignments.toUtf8()) &&
               RulesBuilderTest::writeText(saves() + QStringLiteral("/dataflow.dfl"), "<DataFlow/>");
    }

    // Runs the compiler to its end: its exit code, -1 when it did not end
    // normally; what it reported in errors.
    int compile(QString& errors) const
    {
        QTcpSocket refusing;
        if (!refusing.bind(QHostAddress::LocalHost, 0))
            return -1;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUARN_HOME"), home());
        environment.insert(QStringLiteral("QUARN_REGISTRY"), registry());
        environment.insert(QStringLiteral("QUARN_HUB_PORT"), QString::number(refusing.localPort()));
        QProcess compiler;
        compiler.setProcessEnvironment(environment);
        compiler.start(QStringLiteral(QUARN_RULESBUILDER_PROGRAM), QStringList());
        bool const finished = compiler.waitForFinished(120000);
        errors = QString::fromUtf8(compiler.readAllStandardError());
        if (!finished || compiler.exitStatus() != QProcess::NormalExit)
            return -1;
        return compiler.exitCode();
    }

private:
    QTemporaryDir moDir;
};

#endif
