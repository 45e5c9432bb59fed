#ifndef TEST_SUPPORT_CONSOLESUITE_H
#define TEST_SUPPORT_CONSOLESUITE_H

// A scratch one-node suite for the console's tests: a real hub with the real
// node manager as its start-of-day service, this machine its own admitted
// master, the console's resources copied into its home, and its own saves
// folder and "ui.cfg". A console (in-process through Quarn::Context::run,
// or the program as a child) attaches to it with environment().
//
// The hub may be stopped in order, killed and started again; the home and
// ports stay.

#include "test/support/hubnode.h"

#include "baselibrary/msghandlerattached.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QString>

class ConsoleSuite {
public:
    static constexpr char const* MACHINE = "console@0001";

    // directory: a scratch folder of the test; resources: the built console
    // resources ("resources/gui" of the build folder); authorized: whether
    // the node's master has admitted it; master: the master's name when it
    // is another machine (this one when empty).
    ConsoleSuite(QString const& directory, QString const& resources, bool authorized = true,
                 QString const& master = QString())
        : moNode(QString::fromLatin1(MACHINE), directory, QByteArray(64, 'c')), msResources(resources)
    {
        moNode.reservePorts();
        Quarn::XmlList quarn = HubNode::emptyList();
        if (authorized)
            quarn.set(QStringLiteral("Master"), master.isEmpty() ? QString::fromLatin1(MACHINE) : master,
                      Quarn::XmlList::eSetModify);
        quarn.set(QStringLiteral("Authorized"), authorized, Quarn::XmlList::eSetModify);
        moNode.profile().set(QStringLiteral("Quarn"), quarn, Quarn::XmlList::eSetModify);
        Quarn::XmlList os = HubNode::emptyList();
        os.set(QStringLiteral("Type"), 3u, Quarn::XmlList::eSetModify);
        Quarn::XmlList machine = HubNode::emptyList();
        machine.set(QStringLiteral("Name"), QString::fromLatin1(MACHINE), Quarn::XmlList::eSetModify);
        machine.set(QStringLiteral("OsDetails"), os, Quarn::XmlList::eSetModify);
        moNode.profile().set(QStringLiteral("Machine"), machine, Quarn::XmlList::eSetModify);
        if (authorized)
            moNode.addConfig(QStringLiteral("nodewarden.cfg"), HubNode::emptyList());
    }

    // Starts the hub (and through it the node manager); the first start
    // also copies the console's resources into the home.
    bool start(QString const& hubProgram, QString const& nodeWardenProgram)
    {
        if (!mbServiceAdded) {
            moNode.addService(QStringLiteral("NodeWarden"), nodeWardenProgram, 1);
            mbServiceAdded = true;
        }
        if (!copyTree(msResources, guiHome()) || !QDir().mkpath(uiSaves()))
            return false;
        return moNode.startHub(hubProgram);
    }

    bool stop() { return moNode.stop(); }
    void kill() { moNode.kill(); }
    bool hubRunning() const { return moNode.hubRunning(); }

    HubNode& node() { return moNode; }
    QString home() const { return moNode.home(); }
    QString guiHome() const { return home() + QStringLiteral("/resources/gui"); }
    QString uiSaves() const { return home() + QStringLiteral("/db/saves/ui"); }
    QString uiConfig() const { return home() + QStringLiteral("/db/saves/ui.cfg"); }
    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = moNode.environment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return environment;
    }
    // Puts this suite's environment into the calling process, for consoles
    // run in-process.
    void enterEnvironment() const
    {
        QProcessEnvironment const environment = moNode.environment();
        for (char const* name : {"QUARN_HOME", "QUARN_REGISTRY", "QUARN_HUB_PORT"})
            qputenv(name, environment.value(QString::fromLatin1(name)).toUtf8());
        // The port is read from the environment when the process starts.
        Quarn::MsgHandlerAttached::setHubPort(moNode.routerPort());
    }

private:
    static bool copyTree(QString const& from, QString const& to)
    {
        if (!QFileInfo(from).isDir())
            return false;
        QDirIterator files(from, QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QString const source = files.next();
            QString const target = to + source.mid(from.size());
            QDir().mkpath(QFileInfo(target).absolutePath());
            QFile::remove(target);
            if (!QFile::copy(source, target))
                return false;
        }
        return true;
    }

    HubNode moNode;
    QString msResources;
    bool mbServiceAdded = false;
};

#endif
