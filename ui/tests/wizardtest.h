#ifndef QUARN_UI_TESTS_WIZARDTEST_H
#define QUARN_UI_TESTS_WIZARDTEST_H

// The home the wizard tests run in and the readers of what the wizards
// write: the data flow's nodes by section, a node's policy boxes, the
// policies assigned to a source, and the rules compiler run on the saves.

#include "ui/uipaths.h"
#include "ui/wizard.h"
#include "ui/workspacegraph.h"
#include "ui/tests/consoletest.h"
#include "ui/tests/graphtesthelpers.h"

#include "rulesbuilder/tests/rulesbuildertest.h"

#include "baselibrary/fixedpath.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpSocket>

namespace WizardTesting {

using namespace GraphTest;
using namespace RulesBuilderTest;

// A home with the console's installed resources (images as a folder of
// links, so that a test may put a palette folder of its own in), the
// process in its gui folder (templates name their forms from there).
class WizardHome : public ::testing::Test {
protected:
    void SetUp() override
    {
        QString const gui = Quarn::FixedPath::guiHome();
        QDir const installed(QStringLiteral(QUARN_GUI_BUILD_DIR));
        ASSERT_TRUE(QDir().mkpath(gui + QStringLiteral("/images")));
        for (QString const& entry : installed.entryList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
            if (entry != QLatin1String("images"))
                ASSERT_TRUE(QFile::link(installed.filePath(entry), gui + QLatin1Char('/') + entry));
        }
        QDir const images(installed.filePath(QStringLiteral("images")));
        for (QString const& entry : images.entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
            ASSERT_TRUE(QFile::link(images.filePath(entry), gui + QStringLiteral("/images/") + entry));
        msPrevious = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(gui));
        ASSERT_TRUE(QDir().mkpath(saves()));
    }
    void TearDown() override { QDir::setCurrent(msPrevious); }

    QString saves(QString const& name = QString()) const
    {
        return name.isEmpty() ? moHome.saves() : moHome.saves() + QLatin1Char('/') + name;
    }
    // A palette folder of the test's own: the installed entries, and an
    // entry "broken.xml" whose template does not parse.
    void addBrokenEntry(QString const& palette)
    {
        QString const folder = imagesPath() + QLatin1Char('/') + palette;
        ASSERT_TRUE(QFile::remove(folder));
        ASSERT_TRUE(QDir().mkpath(folder));
        QDir const installed(QStringLiteral(QUARN_GUI_BUILD_DIR) + QStringLiteral("/images/") + palette);
        for (QString const& entry : installed.entryList(QDir::Files))
            ASSERT_TRUE(QFile::link(installed.filePath(entry), folder + QLatin1Char('/') + entry));
        ASSERT_TRUE(writeText(folder + QStringLiteral("/broken.xml"),
                              "<quarnxmllist><item name=\"Name\" argtype=\"single\"><value type=\"string\">Broken"
                              "</value></item><item name=\"Icon\" argtype=\"single\"><value type=\"string\">b.png"
                              "</value></item><item name=\"GlowIcon\" argtype=\"single\"><value type=\"string\">b.png"
                              "</value></item><item name=\"Template\" argtype=\"single\"><value type=\"string\">"
                              "broken.node</value></item></quarnxmllist>"));
        ASSERT_TRUE(writeText(folder + QStringLiteral("/broken.node"), "<Node type=\"x\">\n  <Label>\n</Node>\n"));
    }
    QDomDocument flow() const { return parse(fileBytes(saves(QStringLiteral("dataflow.dfl")))); }
    QStringList files() const { return QDir(saves()).entryList(QDir::Files, QDir::Name); }

    HomeEnvironment moHome;
    QString msPrevious;
};

inline ValueHash blockValues(QString const& policy, QString const& machine, QString const& section = QStringLiteral("Flow"),
                      QString const& newSection = QStringLiteral("0"))
{
    return ValueHash{{QStringLiteral("PolicyName"), policy},
                     {QStringLiteral("SourceMachine"), machine},
                     {QStringLiteral("SourceFileName"), QString()},
                     {QStringLiteral("SourcePath"), QStringLiteral("/data/")},
                     {QStringLiteral("SectionId"), section},
                     {QStringLiteral("NewSection"), newSection}};
}

inline QList<QDomElement> sectionNodes(QDomDocument const& document, QString const& section)
{
    QList<QDomElement> nodes;
    for (QDomElement s = document.documentElement().firstChildElement(QStringLiteral("Section")); !s.isNull();
         s = s.nextSiblingElement(QStringLiteral("Section"))) {
        if (s.attribute(QStringLiteral("id")) != section)
            continue;
        for (QDomElement n = s.firstChildElement(QStringLiteral("Node")); !n.isNull();
             n = n.nextSiblingElement(QStringLiteral("Node")))
            nodes.append(n);
    }
    return nodes;
}

// "name=value" of every check box of a node's saved page whose name starts
// with "Policy" or "Operation", with its policy.
inline QStringList policyBoxes(QDomElement const& node, QString const& page)
{
    QStringList out;
    QDomElement const values = uiValuesOf(node).firstChildElement(page);
    for (QDomElement e = values.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        if (e.tagName().startsWith(QLatin1String("Policy")) || e.tagName().startsWith(QLatin1String("Operation")))
            out << e.tagName() + QLatin1Char('=') + e.attribute(QStringLiteral("value")) + QLatin1Char('/') +
                       e.attribute(QStringLiteral("policyname"));
    }
    return out;
}

inline QStringList assignedPolicies(QString const& file, QString const& name)
{
    QStringList out;
    QDomElement const root = parse(fileBytes(file)).documentElement();
    for (QDomElement n = root.firstChildElement(QStringLiteral("Node")); !n.isNull();
         n = n.nextSiblingElement(QStringLiteral("Node"))) {
        if (n.attribute(QStringLiteral("name")) != name)
            continue;
        for (QDomElement p = n.firstChildElement(QStringLiteral("Policy")); !p.isNull();
             p = p.nextSiblingElement(QStringLiteral("Policy")))
            out << p.attribute(QStringLiteral("name"));
    }
    return out;
}

// Runs the rules compiler in the home `environment` names, alone (its hub
// port is bound and never listened on); the exit code and standard error.
inline QPair<int, QString> compileAlone(QProcessEnvironment environment)
{
    QTcpSocket refusing;
    if (!refusing.bind(QHostAddress::LocalHost, 0))
        return {-1, QStringLiteral("no port")};
    environment.insert(QStringLiteral("QUARN_HUB_PORT"), QString::number(refusing.localPort()));
    QProcess compiler;
    compiler.setProcessEnvironment(environment);
    compiler.start(QStringLiteral(QUARN_RULESBUILDER_PROGRAM), QStringList());
    if (!compiler.waitForFinished(120000))
        return {-1, QStringLiteral("no end")};
    QString const errors = QString::fromUtf8(compiler.readAllStandardError());
    return {compiler.exitStatus() == QProcess::NormalExit ? compiler.exitCode() : -1, errors};
}

// Runs the rules compiler on the home's saves folder alone.
inline QPair<int, QString> compileSaves(HomeEnvironment const& home)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QUARN_HOME"), home.home());
    environment.insert(QStringLiteral("QUARN_REGISTRY"), home.registry());
    return compileAlone(environment);
}

} // namespace WizardTesting

#endif
