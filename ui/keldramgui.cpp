#include "ui/keldramgui.h"

#include "ui/consolebox.h"
#include "ui/guisettings.h"
#include "ui/maindialog.h"
#include "ui/mainwindow.h"
#include "ui/passworddialog.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/log.h"
#include "baselibrary/privilegechecker.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllistnested.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <boost/bind/bind.hpp>

#include <cstdio>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;

namespace {

QString const NODE_WARDEN = QStringLiteral("NodeWarden");

QString tr(char const* text)
{
    return QCoreApplication::translate("KeldramGUI", text);
}

Quarn::MsgHandlerPointer handler(KeldramGUI* gui, MsgResult (KeldramGUI::*member)(Msg const&))
{
    return Quarn::MsgHandlerPointer(
        new Quarn::MsgHandlerFunction(boost::bind(member, gui, boost::placeholders::_1)));
}

bool enterGuiHome()
{
    QString const home = Quarn::FixedPath::guiHome();
    if (QDir::setCurrent(home))
        return true;
    criticalBox(nullptr, tr("Unable to start"), tr("The working directory\n%1 is not accessible").arg(home),
                QMessageBox::Close);
    return false;
}

} // namespace

KeldramGUI* KeldramGUI::spoRunning = nullptr;

KeldramGUI::KeldramGUI()
    : mbAutostart(false), mbDemo(false), mbStarted(false), mbShutdown(false), mbHubGone(false), mbMasterAsked(false),
      mpoWindow(nullptr)
{
}

KeldramGUI::~KeldramGUI()
{
    deleteWindow();
    if (spoRunning == this)
        spoRunning = nullptr;
}

void KeldramGUI::setOptions(QString const& searchName, bool autostart, bool demo)
{
    msSearchName = searchName;
    mbAutostart = autostart;
    mbDemo = demo;
}

bool KeldramGUI::shutdownReceived()
{
    return spoRunning && spoRunning->mbShutdown;
}

void KeldramGUI::noteHubGone()
{
    if (spoRunning)
        spoRunning->mbHubGone = true;
}

bool KeldramGUI::fromLocalRouter(MsgAddress const& source)
{
    if (!source.isValid())
        return false;
    if (source.type() == Quarn::eAddressHubLink)
        return source.id() == MsgAddress::Router;
    if (source.type() == Quarn::eAddressAttached && source.name().isEmpty() &&
        source.machine() == Quarn::Context::machineName())
        return source.id() == MsgAddress::Router;
    return false;
}

bool KeldramGUI::fromLocalNodeWarden(MsgAddress const& source)
{
    if (!source.isValid() || source.name() != NODE_WARDEN || source.group() != NODE_WARDEN)
        return false;
    return source.type() == Quarn::eAddressLocal ||
           (source.type() == Quarn::eAddressAttached && source.machine() == Quarn::Context::machineName());
}

void KeldramGUI::logState(unsigned state)
{
    Quarn::Log* const log = Quarn::Context::logging();
    if (log)
        log->initialiseStateLogging(QStringLiteral("GUI"), QStringLiteral("Keldram user interface"),
                                    static_cast<LogProcessStateE>(state))
            .sendMessage();
}

int KeldramGUI::run()
{
    spoRunning = this;
    loadStyleSheet();
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "KeldramGUI: check current user privilege");
    if (!Quarn::PrivilegeChecker::currentUserHasAdminPrivilege()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "KeldramGUI: current user does not have admin rights");
        criticalBox(nullptr, tr("Keldram"),
                    tr("Error starting Keldram Interface. Current user does not have administrator privilege."));
        return eExitFailed;
    }
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "KeldramGUI: current user has admin rights, start gui");
    int code = eExitFailed;
    if (start()) {
        Msg::setUI();
        logState(eLogProcessStarted);
        QApplication::setQuitOnLastWindowClosed(true);
        QApplication::exec();
        logState(eLogProcessShutdown);
        code = mbHubGone ? eExitFailed : eExitClosed;
    }
    deleteWindow();
    GuiSettings::saveNow();
    return code;
}

bool KeldramGUI::start()
{
    spoRunning = this;
    logState(eLogProcessStarting);
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "KeldramGUI: waiting for node manager to become ready");
    moHandlers.add(QStringLiteral("HubRtrProcessReadyPost"), handler(this, &KeldramGUI::handleProcessReadyPost));
    moHandlers.add(QStringLiteral("NodeMgrMasterReply"), handler(this, &KeldramGUI::handleMasterReply));
    moHandlers.add(QStringLiteral("HubRtrShutdownPost"), handler(this, &KeldramGUI::handleShutdownPost));
    moNodeWardenAddress.reset(new MsgAddress(NODE_WARDEN, NODE_WARDEN));
    Quarn::XmlList body = Quarn::emptyXmlList();
    body.set(QStringLiteral("Address"), moNodeWardenAddress->toXml(), Quarn::XmlList::eSetModify);
    Msg(MsgAddress(MsgAddress::Router), QStringLiteral("HubRtrRegisterNotifyOnReadyPost"), body).send(true);
    Msg::wait(-1);
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "KeldramGUI: got master name. Proceed to show UI");
    return mbStarted;
}

MsgResult KeldramGUI::handleProcessReadyPost(Msg const& message)
{
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "KeldramGUI: got process ready post");
    if (!message.isValid())
        return Quarn::eMsgResultHandled;
    if (!fromLocalRouter(message.source())) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "KeldramGUI: ready post refused from" << message.source());
        return Quarn::eMsgResultNotHandled;
    }
    if (!moNodeWardenAddress)
        moNodeWardenAddress.reset(new MsgAddress(NODE_WARDEN, NODE_WARDEN));
    bool const success = message.get(QStringLiteral("Success"), false);
    MsgAddress const address(message.get(QStringLiteral("Address"), Quarn::emptyXmlList()));
    if (address == *moNodeWardenAddress) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "KeldramGUI: got update for node manager");
        if (success) {
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "KeldramGUI: node manager is ready. ask for master");
            mbMasterAsked = true;
            Msg(*moNodeWardenAddress, QStringLiteral("NodeMgrMasterRequest"), Quarn::emptyXmlList()).send(true);
        }
    }
    return Quarn::eMsgResultHandled;
}

MsgResult KeldramGUI::handleMasterReply(Msg const& message)
{
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "KeldramGUI: got master name");
    if (!message.isValid())
        return Quarn::eMsgResultNotHandled;
    // Only the answer of the node manager asked, and only once.
    if (!mbMasterAsked || mpoWindow || !fromLocalNodeWarden(message.source())) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "KeldramGUI: master reply refused from" << message.source());
        return Quarn::eMsgResultNotHandled;
    }
    mbMasterAsked = false;
    QString const name = message.get(QStringLiteral("Name"), QString());
    if (name.isEmpty()) {
        criticalBox(nullptr, tr("Keldram"), tr("Cannot start GUI for unauthorized node."));
        return Quarn::eMsgResultExit;
    }
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "KeldramGUI: master name" << name << "my name"
                                                  << Quarn::Context::machineName().fullName());
    Quarn::MachineName const master(name);
    GuiSettings::setMaster(master);
    if (master == Quarn::Context::machineName()) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "KeldramGUI: node is master, start full UI");
        mbStarted = startMasterWindow();
    } else {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "KeldramGUI: node is not master. start restore gui");
        mbStarted = startRestoreWindow();
    }
    return Quarn::eMsgResultExit;
}

MsgResult KeldramGUI::handleShutdownPost(Msg const& message)
{
    if (!fromLocalRouter(message.source())) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "KeldramGUI: shutdown post refused from" << message.source());
        return Quarn::eMsgResultNotHandled;
    }
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "KeldramGUI: got shutdown post");
    mbShutdown = true;
    mbStarted = false;
    return Quarn::eMsgResultExit;
}

bool KeldramGUI::startMasterWindow()
{
    if (!enterGuiHome())
        return false;
    if (!GuiSettings::passwordSettings().isEmpty() && GuiSettings::requirePassword()) {
        PasswordDialog prompt;
        if (prompt.exec() != QDialog::Accepted)
            return false;
    }
    auto* const window = new MainWindow(mbDemo);
    mpoWindow = window;
    window->show();
    return true;
}

bool KeldramGUI::startRestoreWindow()
{
    if (!enterGuiHome())
        return false;
    auto* const window = new MainDialog(msSearchName, mbAutostart);
    mpoWindow = window;
    window->initialise();
    window->show();
    return true;
}

void KeldramGUI::deleteWindow()
{
    delete mpoWindow;
    mpoWindow = nullptr;
}

VerboseTranslator::~VerboseTranslator() = default;

QString VerboseTranslator::translate(char const* context, char const* sourceText, char const* disambiguation,
                                     int n) const
{
    return QTranslator::translate(context, sourceText, disambiguation, n);
}

QString consoleLanguage(QString const& configured, QString const& systemName)
{
    if (!configured.isEmpty())
        return configured;
    static QHash<QString, QString> const ALIASES{{QStringLiteral("zh_hk"), QStringLiteral("zh_tw")},
                                                 {QStringLiteral("zh_mo"), QStringLiteral("zh_tw")},
                                                 {QStringLiteral("zh_sg"), QStringLiteral("zh_cn")}};
    return ALIASES.value(systemName.toLower(), systemName);
}

QString translationFileName(QString const& folder, QString const& prefix, QString const& language)
{
    QString const code = language.toLower();
    QDir const dir(folder);
    QString name = prefix + code + QStringLiteral(".qm");
    if (!dir.exists(name)) {
        name = prefix + code.left(2) + QStringLiteral(".qm");
        if (!dir.exists(name))
            name = prefix + QStringLiteral("en.qm");
    }
    return name;
}

bool installTranslator(QString const& prefix, QString const& language)
{
    QString const folder = Quarn::FixedPath::guiHome();
    auto* const translator = new VerboseTranslator(QCoreApplication::instance());
    if (!translator->load(folder + QLatin1Char('/') + translationFileName(folder, prefix, language))) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    return true;
}

bool loadStyleSheet()
{
    QFile sheet(Quarn::FixedPath::guiHome() + QStringLiteral("/ui.qss"));
    if (!sheet.open(QIODevice::ReadOnly)) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "KeldramGUI: failed to load stylesheet");
        return false;
    }
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "KeldramGUI: loaded stylesheet");
    qApp->setStyleSheet(QString::fromLatin1(sheet.readAll()));
    return true;
}
