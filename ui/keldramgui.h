#ifndef QUARN_UI_KELDRAMGUI_H
#define QUARN_UI_KELDRAMGUI_H

#include "baselibrary/managemsghandlers.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"

#include <QString>
#include <QTranslator>

#include <boost/shared_ptr.hpp>

class QWidget;

// The console's start-up: the administrator check, the handshake with the
// local node manager that names the master, the window of the node's role
// and the event loop. One object runs per process (tests make their own);
// its three handlers stay registered while it lives, so a hub shutdown
// announced while the window is open still reaches it.
//
// Senders are checked: the ready and shut-down posts count only from the
// local hub's router, the master's name only from the local node manager;
// anything else is left unhandled.
class KeldramGUI {
public:
    // The exit codes of the program.
    enum ExitE { eExitClosed = 0, eExitFailed = 1, eExitUsage = 2 };

    KeldramGUI();
    ~KeldramGUI();
    KeldramGUI(KeldramGUI const&) = delete;
    KeldramGUI& operator=(KeldramGUI const&) = delete;

    void setOptions(QString const& searchName, bool autostart, bool demo);

    // Everything after the context is made: style sheet, administrator
    // check, handshake, event loop. The program's exit code.
    int run();

    bool start();
    bool startMasterWindow();
    bool startRestoreWindow();
    void deleteWindow();
    QWidget* window() const { return mpoWindow; }

    Quarn::MsgResult handleProcessReadyPost(Quarn::Msg const& message);
    Quarn::MsgResult handleMasterReply(Quarn::Msg const& message);
    Quarn::MsgResult handleShutdownPost(Quarn::Msg const& message);

    // The running object's shut-down flag; false when none runs.
    static bool shutdownReceived();
    // The window's message handling lost the hub: the console ends with a
    // failure.
    static void noteHubGone();

    static bool fromLocalRouter(Quarn::MsgAddress const& source);
    static bool fromLocalNodeWarden(Quarn::MsgAddress const& source);

private:
    static void logState(unsigned state);

    boost::shared_ptr<Quarn::MsgAddress> moNodeWardenAddress;
    QString msSearchName;
    bool mbAutostart;
    bool mbDemo;
    bool mbStarted;
    bool mbShutdown;
    bool mbHubGone;
    bool mbMasterAsked;
    QWidget* mpoWindow;
    Quarn::ManageMsgHandlers moHandlers;

    static KeldramGUI* spoRunning;
};

// A translator that answers exactly as QTranslator does.
class VerboseTranslator : public QTranslator {
    Q_OBJECT
public:
    explicit VerboseTranslator(QObject* parent = nullptr) : QTranslator(parent) {}
    ~VerboseTranslator() override;
    QString translate(char const* context, char const* sourceText, char const* disambiguation = nullptr,
                      int n = -1) const override;
};

// The language whose translations are loaded: the configured one as it is,
// else the system locale's name, with the aliases of the Chinese regions.
QString consoleLanguage(QString const& configured, QString const& systemName);
// The translation file chosen in `folder` for prefix and language.
QString translationFileName(QString const& folder, QString const& prefix, QString const& language);
// Loads and installs the translation file; false when none loaded.
bool installTranslator(QString const& prefix, QString const& language);
// Applies "ui.qss" of the console's home; false when it cannot be read.
bool loadStyleSheet();

#endif
