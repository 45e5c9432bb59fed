// A console for the tests that must watch one from outside: it runs the
// console's start-up against the hub of its environment, as keldram does,
// types the password named on its command line into the prompt, and once
// the main window is shown prints "open <width>x<height>" on standard output.
// It then runs until it is killed or its window is closed.
//   keldram_helper [password]

#include "ui/keldramgui.h"
#include "ui/mainwindow.h"
#include "ui/passworddialog.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    Quarn::FixedPath::initialize();
    QApplication::setStyle(QStringLiteral("windows"));
    QApplication application(argc, argv);
    QString const password = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();

    bool typed = false;
    bool reported = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* const prompt = qobject_cast<PasswordDialog*>(QApplication::activeModalWidget());
        if (prompt && prompt->isVisible() && !typed) {
            typed = true;
            prompt->passwordEdit()->setText(password);
            prompt->okButton()->click();
            return;
        }
        if (reported)
            return;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            // The main window on the master, the restore window elsewhere.
            auto* const window = qobject_cast<QMainWindow*>(widget);
            if (window && window->isVisible()) {
                reported = true;
                std::printf("open %dx%d\n", window->width(), window->height());
                std::fflush(stdout);
            }
        }
    });
    poll.start();

    KeldramGUI console;
    console.setOptions(QString(), false, true);
    int result = KeldramGUI::eExitFailed;
    if (!Quarn::Context::run([&] { result = console.run(); }, Quarn::Context::eContextAttached, 0,
                             QStringLiteral("keldram")))
        return KeldramGUI::eExitFailed;
    return result;
}
