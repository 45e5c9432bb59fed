// The policy wizards' tests: a home of the test's own whose console folder
// is the build's installed palettes and forms, replies of the node manager
// forged as it sends them, and the rules compiler run on the saves folder.

#ifndef QUARN_UI_TESTS_WIZARDFIXTURE_H
#define QUARN_UI_TESTS_WIZARDFIXTURE_H

#include "ui/tests/consoletest.h"

#include "rulesbuilder/tests/rulesbuildertest.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/xmllistnested.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QHostAddress>
#include <QPair>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpSocket>

namespace WizardTest {

// One machine as a node manager would list it. In the reply msName becomes the entry's Name, while
// the level and the chassis go into its nested OsDetails.
struct Machine {
    QString msName;
    QString msLevel;
    QString msChassis;
};

// The sender that nodeReply uses unless a test gives another, for instance to forge a reply from
// elsewhere.
inline Quarn::MsgAddress localNodeWarden()
{
    return Quarn::MsgAddress(QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden"));
}

// A node manager's reply of `machines` to the request `cookie`; those named
// in `agentless` come as agentless shares.
inline Quarn::Msg nodeReply(QList<Machine> const& machines, QString const& cookie,
                            Quarn::MsgAddress const& source = localNodeWarden(),
                            QStringList const& agentless = QStringList())
{
    Quarn::XmlList body = Quarn::emptyXmlList();
    // Each machine gets an entry of its own with its system's details nested inside. With no
    // machines the body stays an empty list, which is still a complete reply.
    for (Machine const& machine : machines) {
        Quarn::XmlList entry = Quarn::emptyXmlList();
        entry.set(QStringLiteral("Name"), machine.msName, Quarn::XmlList::eSetModify);
        Quarn::XmlList os = Quarn::emptyXmlList();
        os.set(QStringLiteral("OsLevel"), machine.msLevel, Quarn::XmlList::eSetModify);
        os.set(QStringLiteral("ChassisName"), machine.msChassis, Quarn::XmlList::eSetModify);
        entry.set(QStringLiteral("OsDetails"), os, Quarn::XmlList::eSetModify);
        // The AgentlessDetails key is added just for the machines named. The others lack it
        // altogether instead of having an empty one.
        if (agentless.contains(machine.msName)) {
            Quarn::XmlList details = Quarn::emptyXmlList();
            details.set(QStringLiteral("Type"), QStringLiteral("Share"), Quarn::XmlList::eSetModify);
            entry.set(QStringLiteral("AgentlessDetails"), details, Quarn::XmlList::eSetModify);
        }
        // Added with eSetCreate, unlike the single values above: all machines share the key
        // "Machine", and setting it with eSetModify would put each one in the place of the last.
        body.set(QStringLiteral("Machine"), entry, Quarn::XmlList::eSetCreate);
    }
    Quarn::Msg message(Quarn::Authorization(), source,
                       Quarn::MsgAddress(QStringLiteral("Console"), QStringLiteral("Console")),
                       QStringLiteral("NodeInfoReply"), body);
    // The cookie pairs the reply with a request, so a test can send one that answers a page's own
    // request or one meant for another.
    message.setCookie(cookie);
    return message;
}

// For callers that need the list of machines without a message around it. The cookie "Any" is
// dropped with the rest of the message.
inline Quarn::XmlList replyBody(QList<Machine> const& machines, QStringList const& agentless = QStringList())
{
    return nodeReply(machines, QStringLiteral("Any"), localNodeWarden(), agentless).body();
}

// "text|name|template|group file" of each entry of a node list.
inline QStringList entriesOf(QComboBox const* list)
{
    // A role without data gives an empty field, so each string has its three bars whatever the
    // entry holds. The group file is cut down to its name because its folder changes with each
    // test's home.
    QStringList out;
    for (int row = 0; row < list->count(); ++row)
        out << QStringList{list->itemText(row), list->itemData(row, Qt::UserRole + 8).toString(),
                           list->itemData(row, Qt::UserRole + 13).toString(),
                           QFileInfo(list->itemData(row, Qt::UserRole + 14).toString()).fileName()}
                   .join(QLatin1Char('|'));
    return out;
}

inline QStringList itemsOf(QComboBox const* list)
{
    QStringList out;
    for (int row = 0; row < list->count(); ++row)
        out << list->itemText(row);
    return out;
}

// A file that cannot be opened and an empty file both give empty bytes. A test that must tell them
// apart has to check that the file exists.
inline QByteArray fileBytes(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The first `tag` element anywhere below the document's element whose
// attribute `attribute` is `value`.
inline QDomElement elementWith(QDomDocument const& document, QString const& tag, QString const& attribute,
                               QString const& value)
{
    // The search is in document order and ends in a null element when nothing matches, so callers
    // check isNull() before reading attributes.
    QDomNodeList const all = document.elementsByTagName(tag);
    for (int i = 0; i < all.count(); ++i) {
        QDomElement const element = all.at(i).toElement();
        if (element.attribute(attribute) == value)
            return element;
    }
    return QDomElement();
}

// The name of the data-flow node that holds the element.
inline QString enclosingNodeName(QDomElement element)
{
    // Climbs to the nearest Node element. Above the root the parent is the document, which
    // converts to a null element and ends the loop; the name is then an empty string.
    while (!element.isNull() && element.tagName() != QLatin1String("Node"))
        element = element.parentNode().toElement();
    return element.attribute(QStringLiteral("name"));
}

inline QDomDocument parseFile(QString const& path)
{
    QDomDocument document;
    document.setContent(fileBytes(path));
    return document;
}

// The "value" of the element `name` among a saved policy graph's first
// node's attribute values.
inline QString graphValue(QString const& path, QString const& name, QString const& attribute = QStringLiteral("value"))
{
    // Follows a fixed path to the first node's first page. A missing file or a missing level gives
    // a null element, which passes down the chain without a check at each step.
    QDomElement const attributes = parseFile(path)
                                       .documentElement()
                                       .firstChildElement(QStringLiteral("Node"))
                                       .firstChildElement(QStringLiteral("DetailsScreen"))
                                       .firstChildElement(QStringLiteral("UiValues"))
                                       .firstChildElement(QStringLiteral("Attributes"));
    QDomElement const element = attributes.firstChildElement(name);
    return element.isNull() ? QStringLiteral("<none>") : element.attribute(attribute);
}

// Gives each test its own home and runs it from inside the console folder. Both are set up before
// the test body, and the old current folder comes back afterwards.
class Fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(moHome.home() + QStringLiteral("/resources")));
        // Links the built palettes and forms into the home instead of copying them. This must come
        // before the change of folder below, which needs the console folder to be there.
        ASSERT_TRUE(QFile::link(QStringLiteral(QUARN_GUI_BUILD_DIR), moHome.home() + QStringLiteral("/resources/gui")));
        msPrevious = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(Quarn::FixedPath::guiHome()));
        ASSERT_TRUE(QDir().mkpath(saves()));
    }
    // Runs before the members are destroyed, so the process has left the home's folders by the
    // time moHome goes.
    void TearDown() override { QDir::setCurrent(msPrevious); }

    // Without a name it is the folder itself, and with one the full path of a file in it, whether
    // or not the file exists.
    QString saves(QString const& name = QString()) const
    {
        return name.isEmpty() ? moHome.saves() : moHome.saves() + QLatin1Char('/') + name;
    }
    bool touch(QString const& name, QByteArray const& bytes = "<root/>") const
    {
        return RulesBuilderTest::writeText(saves(name), bytes);
    }
    QStringList savedFiles(QString const& pattern) const
    {
        return QDir(saves()).entryList({pattern}, QDir::Files, QDir::Name);
    }

    // Runs the rules compiler on the saves folder alone (its hub port is
    // bound and never listened on): the exit code and standard error.
    QPair<int, QString> compileSaves() const
    {
        // Kept alive until the function returns, so that no other program can take the port while
        // the compiler runs. Port 0 lets the system choose a free one, which localPort() then
        // reports.
        QTcpSocket refusing;
        if (!refusing.bind(QHostAddress::LocalHost, 0))
            return {-1, QStringLiteral("no port")};
        // Starts from the process's own environment and replaces three entries, so that search
        // paths and the like still reach the compiler.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUARN_HOME"), moHome.home());
        environment.insert(QStringLiteral("QUARN_REGISTRY"), moHome.registry());
        environment.insert(QStringLiteral("QUARN_HUB_PORT"), QString::number(refusing.localPort()));
        QProcess compiler;
        compiler.setProcessEnvironment(environment);
        compiler.start(QStringLiteral(QUARN_RULESBUILDER_PROGRAM), QStringList());
        // Waits up to two minutes. The -1 returned here, like the one for a missing port or a
        // crash, is told from the compiler's own exit code by a short text where there is one.
        if (!compiler.waitForFinished(120000))
            return {-1, QStringLiteral("no end")};
        QString const errors = QString::fromUtf8(compiler.readAllStandardError());
        // After a crash the exit code has no meaning, so -1 stands in for it and the call cannot
        // pass for a success with code 0.
        return {compiler.exitStatus() == QProcess::NormalExit ? compiler.exitCode() : -1, errors};
    }
    bool hasNewRules(QString const& node) const
    {
        return QFileInfo(moHome.newRules() + QLatin1Char('/') + node).isDir();
    }

    RulesBuilderTest::HomeEnvironment moHome;
    QString msPrevious;
};

} // namespace WizardTest

#endif
